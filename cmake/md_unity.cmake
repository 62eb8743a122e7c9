# Source files the unity build (MD_UNITY_BUILD, the AddressSanitizer build) compiles on their own.
# A batch is one translation unit: a name that two files each declare for themselves (in an
# anonymous namespace, or static) would clash there or, worse, overload silently, and a file-scope
# using-declaration would reach the files after it. Such files stay out of the batches; a file
# added to a library or test program that shares a helper's name with another joins this list.
# md_unity_skip(<target> <files relative to the source folder>...)
function(md_unity_skip target)
  if(NOT TARGET ${target})
    return()
  endif()
  list(TRANSFORM ARGN PREPEND ${CMAKE_SOURCE_DIR}/ OUTPUT_VARIABLE files)
  set_source_files_properties(${files} TARGET_DIRECTORY ${target}
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

if(NOT MD_UNITY_BUILD)
  return()
endif()

# Most of the front end's screens and of the script library's files share helper names. The span
# library's files instantiate many pixel loops from span_run.h each: batched they took a fifth
# more CPU (paired runs), and its three largest files take a minute each on their own.
foreach(target IN ITEMS md_frontend md_scriptlib md_engine_span)
  if(TARGET ${target})
    set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  endif()
endforeach()

md_unity_skip(md_cockpit cockpit/displays.cpp cockpit/horizon.cpp cockpit/inset/inset_models.cpp
  cockpit/inset/inset_scene.cpp cockpit/inset/inset_span.cpp cockpit/inset/inset_walk.cpp
  cockpit/inset/map_view.cpp cockpit/nav.cpp)
md_unity_skip(md_engine_glide engine/glide/clip.cpp engine/glide/glide.cpp engine/glide/scene.cpp
  engine/glide/sprites.cpp)
md_unity_skip(md_engine_soft engine/soft/beams.cpp engine/soft/brackets.cpp engine/soft/frame.cpp
  engine/soft/gradients.cpp engine/soft/scene_pass.cpp)
md_unity_skip(md_meshport tools/meshport/tds_reader.cpp)
md_unity_skip(md_net_kit net/kit/mpio.cpp net/kit/mpmux.cpp net/kit/mprq_api.cpp
  net/kit/mprq_creq.cpp net/kit/mprq_crypt.cpp net/kit/mprq_hb.cpp net/kit/mprq_hndl.cpp
  net/kit/mprq_key.cpp net/kit/mprq_open.cpp net/kit/mprq_opt.cpp net/kit/mprq_rq.cpp
  net/kit/mptick.cpp net/kit/mptime.cpp net/kit/mptmo.cpp)
md_unity_skip(md_net_transport net/transport/reliable.cpp net/transport/server.cpp)
md_unity_skip(md_pack pack/zeropack.cpp)
md_unity_skip(md_platform platform/dialog.cpp platform/window.cpp)
md_unity_skip(md_platform_glide platform/glide/glide_raster.cpp)
md_unity_skip(md_sim sim/ai_steer.cpp sim/campaign_11_16.cpp sim/campaign_5_10.cpp sim/collide.cpp
  sim/contact.cpp sim/controllers.cpp sim/destroy.cpp sim/docking_auto.cpp sim/docks.cpp
  sim/events.cpp sim/gunner.cpp sim/hits.cpp sim/ordered.cpp sim/snapshot.cpp sim/tables.cpp
  sim/turrets.cpp sim/vehicle.cpp sim/weapons.cpp)
md_unity_skip(mkfixture tools/mkfixture/frontend_seeds.cpp tools/mkfixture/menus.cpp
  tools/mkfixture/pack_check.cpp tools/mkfixture/ship_select.cpp tools/mkfixture/sound.cpp
  tools/mkfixture/transport_seeds.cpp tools/mkfixture/world_seeds.cpp)
md_unity_skip(test_cfs tests/scriptlib/cfs_crash_test.cpp)
md_unity_skip(test_engine_core tests/core/view_test.cpp)
md_unity_skip(test_engine_glide tests/engine/glide/clip_test.cpp tests/engine/glide/objects_test.cpp
  tests/engine/glide/scene_test.cpp tests/engine/glide/spots_test.cpp
  tests/engine/glide/sprites_test.cpp tests/engine/glide/submit_test.cpp
  tests/engine/glide/terrain_test.cpp)
md_unity_skip(test_engine_span tests/span/span_insert_test.cpp tests/span/span_first_test.cpp
  tests/span/span_draw_test.cpp tests/span/span_run_test.cpp tests/span/span_depth_test.cpp
  tests/span/span_lit_test.cpp tests/span/span_vec_test.cpp)
md_unity_skip(test_mkfixture_menus tests/tools/mkfixture/cockpit_test.cpp)
md_unity_skip(test_mkfixture_pack_check tools/mkfixture/pack_check.cpp)
md_unity_skip(test_net_transport tests/net/transport/client_test.cpp
  tests/net/transport/records_test.cpp tests/net/transport/send_test.cpp
  tests/net/transport/server_test.cpp tests/net/transport/session_test.cpp
  tests/net/transport/wire_test.cpp)
md_unity_skip(test_netkit tests/net/kit/base_test.cpp tests/net/kit/hb_test.cpp
  tests/net/kit/kit_test.cpp tests/net/kit/mux_test.cpp tests/net/kit/netdb_test.cpp
  tests/net/kit/opt_test.cpp tests/net/kit/rq_test.cpp tests/net/kit/sess_test.cpp
  tests/net/kit/tmo_test.cpp tests/net/kit/udp_test.cpp)
md_unity_skip(test_orvex_host tests/scriptlib/orvex_prims_test.cpp)
md_unity_skip(test_platform_dplay tests/platform/dplay/dplay_session_test.cpp
  tests/platform/dplay/dplay_wire_test.cpp)
md_unity_skip(test_platform_glide tests/platform/glide/glide_test.cpp
  tests/platform/glide/glide_texture_test.cpp)
md_unity_skip(test_shell_app tests/shell/app_hooks_test.cpp)
md_unity_skip(test_shell_sound tests/shell/stream_test.cpp)
md_unity_skip(test_shell_video tests/shell/window_test.cpp)
md_unity_skip(test_shell_xvfb tests/shell/xvfb_test.cpp tests/shell/xvfb_multiplayer_test.cpp
  tests/shell/xvfb_desktop_test.cpp)
md_unity_skip(test_sim tests/sim/events_test.cpp tests/sim/terrain_test.cpp
  tests/sim/world_test.cpp)
md_unity_skip(test_spine_settings tests/shell/dlls_test.cpp tests/platform/settings_test.cpp)
