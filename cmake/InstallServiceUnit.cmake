# Install-time script: writes a systemd unit whose ExecStart names the installed program under
# the install prefix. Set before running: KELVRA_UNIT_SOURCE (the unit file in the source tree).
get_filename_component(unit_name "${KELVRA_UNIT_SOURCE}" NAME)
file(READ "${KELVRA_UNIT_SOURCE}" unit)
string(REGEX REPLACE "ExecStart=[^\n]*/sbin/" "ExecStart=${CMAKE_INSTALL_PREFIX}/sbin/" unit "${unit}")
set(unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
set(unit_path "$ENV{DESTDIR}${unit_dir}/${unit_name}")
message(STATUS "Installing: ${unit_path}")
file(WRITE "${unit_path}" "${unit}")
file(CHMOD "${unit_path}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit_dir}/${unit_name}")
