# The installed layout (Debian's for games). The programs find their data and private libraries
# relative to their own folder, so the installed tree runs from wherever it is unpacked.
set(MD_INSTALL_BINDIR games CACHE STRING "Programs, relative to the prefix")
set(MD_INSTALL_DATADIR share/games/murkdepth CACHE STRING "The demo data pack, relative to the prefix")
set(MD_INSTALL_PRIVLIBDIR lib/games/murkdepth CACHE STRING "The game's own libraries, relative to the prefix")
set(MD_APP_ID org.murkdepth.murkdepth)

file(RELATIVE_PATH MD_DATA_FROM_PROGRAM /${MD_INSTALL_BINDIR} /${MD_INSTALL_DATADIR})
file(RELATIVE_PATH MD_LIBS_FROM_PROGRAM /${MD_INSTALL_BINDIR} /${MD_INSTALL_PRIVLIBDIR})
