# Installing the project's programs and shared libraries.
#
#   kelvra_install_binary(<target> DESTINATION <dir> [RUNPATH <entries...>])
#
# Installs <target>'s file to <dir> (relative to the prefix) and gives the installed copy exactly
# the run path RUNPATH ($ORIGIN-relative entries), or none.
#
# install(TARGETS) is not used for these: to rewrite the run path in place when installing, CMake
# pads the build tree's run path with empty entries (at least one trailing ':'), and the dynamic
# loader reads an empty entry as the current directory, so a program started by root from a
# directory another user owns would load that user's libraries. Here the room comes from real
# entries instead: the build tree's run path holds the installed entries (which name nothing
# inside the build tree) before the ones CMake works out for the build tree, so it is never
# shorter than the installed one.
function(kelvra_install_binary target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESTINATION" "RUNPATH")
  if(NOT arg_DESTINATION)
    message(FATAL_ERROR "kelvra_install_binary(${target}): DESTINATION is required")
  endif()
  # Shared libraries without the executable bit, as Debian keeps them.
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    install(FILES $<TARGET_FILE:${target}> DESTINATION ${arg_DESTINATION})
  else()
    install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${arg_DESTINATION})
  endif()
  set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${arg_DESTINATION}/$<TARGET_FILE_NAME:${target}>")
  foreach(entry IN LISTS arg_RUNPATH)
    if(NOT entry MATCHES "^\\$ORIGIN(/|$)")
      message(FATAL_ERROR "kelvra_install_binary(${target}): run path entry '${entry}' is not relative to $ORIGIN")
    endif()
  endforeach()
  if(arg_RUNPATH)
    set_property(TARGET ${target} PROPERTY BUILD_RPATH ${arg_RUNPATH})
    list(JOIN arg_RUNPATH ":" runpath)
    string(REPLACE "$" "\\$" runpath "${runpath}")
    set(set_runpath "file(RPATH_SET FILE \"${installed}\" NEW_RPATH \"${runpath}\")")
  else()
    set(set_runpath "file(RPATH_REMOVE FILE \"${installed}\")")
  endif()
  install(CODE "${set_runpath}
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" \"${installed}\" COMMAND_ERROR_IS_FATAL ANY)
    endif()")
endfunction()
