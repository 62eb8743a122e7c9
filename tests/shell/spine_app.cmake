md_add_test(test_shell_app SOURCES app_test.cpp app_hooks_test.cpp list_games_test.cpp join_address_test.cpp settings_docs_test.cpp LIBS md_app md_mkpack md_test_support
            WAITS)
add_dependencies(test_shell_app md_platform_glide md_platform_lobby md_platform_score demo_pack murkdepth)
md_add_test(test_shell_mainloop SOURCES mainloop_test.cpp LIBS md_test_fake_cd md_app md_test_support)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(XTST REQUIRED IMPORTED_TARGET xtst)
# The game runs in child processes: a whole-program run would start the same children again.
md_add_test(test_shell_xvfb SOURCES xvfb_test.cpp xvfb_multiplayer_test.cpp xvfb_desktop_test.cpp xvfb_list_test.cpp xvfb_link_test.cpp
            xvfb_join_test.cpp xvfb_box_test.cpp LIBS md_test_support md_sim md_net_kit PkgConfig::X11 PkgConfig::XTST NO_WHOLE_PROGRAM
            COST 60)
add_dependencies(test_shell_xvfb murkdepth demo_pack mdlist mdserver)
# Each case starts the game in a child process of its own (no game code runs in the test process).
md_add_test(test_shell_start_failure SOURCES start_failure_test.cpp LIBS md_test_support NO_WHOLE_PROGRAM)
add_dependencies(test_shell_start_failure murkdepth demo_pack)
md_add_test(test_shell_game SOURCES game_test.cpp LIBS md_app md_test_support)
add_dependencies(test_shell_game demo_pack md_platform_glide md_platform_lobby md_platform_score)
md_add_test(test_shell_campaign SOURCES campaign_test.cpp LIBS md_app md_test_support LABELS mission COST 30)
add_dependencies(test_shell_campaign demo_pack md_platform_glide md_platform_lobby md_platform_score)
md_add_test(test_shell_board_game SOURCES board_game_test.cpp LIBS md_app md_test_support LABELS mission)
target_compile_definitions(test_shell_board_game PRIVATE MD_SYSTEM_PYTHON="${MD_SYSTEM_PYTHON}")
add_dependencies(test_shell_board_game demo_pack md_platform_glide md_platform_lobby md_platform_score)
# Every screen on both renderers, pictures kept in screens/ beside bin/ (a few minutes). Each case
# plays from a fresh start; in one process the game's screen state (screen mode, menus, the attract
# world) would carry from one case into the next, so there is no whole-program run.
md_add_test(test_shell_screens SOURCES screens_test.cpp LIBS md_app md_test_support LABELS screens NO_WHOLE_PROGRAM
            COST 40)
add_dependencies(test_shell_screens demo_pack md_platform_glide md_platform_lobby md_platform_score)
# The reliability run: the game in a child process per damaged asset (label reliability): per kind
# of file in `make test`, every file the game reads in `make reliability` (label reliability-full).
md_add_test(test_shell_reliability SOURCES reliability_test.cpp LIBS md_test_demo_pack LABELS reliability
            NO_WHOLE_PROGRAM)
add_dependencies(test_shell_reliability murkdepth demo_pack md_platform_glide md_platform_lobby md_platform_score)
md_add_test(test_shell_reliability_full SOURCES reliability_test.cpp LIBS md_test_demo_pack LABELS reliability-full
            NO_WHOLE_PROGRAM)
target_compile_definitions(test_shell_reliability_full PRIVATE MD_RELIABILITY_FULL)
add_dependencies(test_shell_reliability_full murkdepth demo_pack md_platform_glide md_platform_lobby md_platform_score)
# A join from the menus to a host that falls silent once it placed the player: the bound, the
# picture kept up meanwhile, and Esc.
md_add_test(test_shell_join_wait SOURCES join_wait_test.cpp join_address_page_test.cpp LIBS md_app md_test_support WAITS)
add_dependencies(test_shell_join_wait demo_pack md_platform_glide md_platform_lobby md_platform_score)
# The menus' live scene put back between world ticks, against drawing it; each case a fresh start
# of the program in its own process.
md_add_test(test_shell_view_reuse SOURCES view_reuse_test.cpp LIBS md_app md_test_support NO_WHOLE_PROGRAM)
add_dependencies(test_shell_view_reuse demo_pack md_platform_glide md_platform_lobby md_platform_score)
