# `cmake --build build --target tidy` runs clang-tidy over the project's own sources.
# GCC's -fcoroutines is unknown to clang, so the tidy run reads a copy of the compile
# database without it.
find_program(KELVRA_CLANG_TIDY NAMES run-clang-tidy run-clang-tidy-14)
if(KELVRA_CLANG_TIDY)
  set(_tidy_db ${PROJECT_BINARY_DIR}/tidy)
  add_custom_target(tidy
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_tidy_db}
    COMMAND sed -e "s/ -fcoroutines//g" ${PROJECT_BINARY_DIR}/compile_commands.json > ${_tidy_db}/compile_commands.json
    COMMAND ${KELVRA_CLANG_TIDY} -quiet -p ${_tidy_db}
            "^${PROJECT_SOURCE_DIR}/(app|platform|linux|packages)/.*\\.cpp$"
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "clang-tidy over the project's sources"
    VERBATIM)
else()
  add_custom_target(tidy COMMAND ${CMAKE_COMMAND} -E echo "clang-tidy is not installed" VERBATIM)
endif()
