# `cmake --build build --target tidy` runs clang-tidy over the project's own sources.
find_program(KELVRA_CLANG_TIDY NAMES run-clang-tidy run-clang-tidy-14)
if(KELVRA_CLANG_TIDY)
  add_custom_target(tidy
    COMMAND ${KELVRA_CLANG_TIDY} -quiet -p ${PROJECT_BINARY_DIR}
            "^${PROJECT_SOURCE_DIR}/(app|platform|linux|packages)/.*\\.cpp$"
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "clang-tidy over the project's sources"
    VERBATIM)
else()
  add_custom_target(tidy COMMAND ${CMAKE_COMMAND} -E echo "clang-tidy is not installed" VERBATIM)
endif()
