# Test registration shared by every module.
#
#   kelvra_add_test(<name>
#       LABEL <module>                 one of KELVRA_TEST_LABELS (the README lists them)
#       SOURCES <files...>
#       [LIBS <targets...>]
#       [QT]                           a Qt Test executable (QTEST_MAIN); otherwise GoogleTest with gtest_main
#       [INTEGRATION]                  real engines, root or namespaces: left out of the sanitizer run
#       [TIMEOUT <seconds>])
#
# Every test gets QT_QPA_PLATFORM=offscreen and the label "unit" or "integration" beside its module label.
#
# `kelvra_unit_tests` builds every executable a "unit" test runs (and, through their own
# dependencies, the helpers they start), so the sanitizer run can build those alone.
set(KELVRA_TEST_LABELS system async channels netext xraycore fwd app bridge host tunnel ui e2e support package)
if(NOT TARGET kelvra_unit_tests)
  add_custom_target(kelvra_unit_tests)
endif()

function(_kelvra_check_label name label)
  if(NOT label IN_LIST KELVRA_TEST_LABELS)
    message(FATAL_ERROR "${name}: LABEL '${label}' is not one of: ${KELVRA_TEST_LABELS}")
  endif()
endfunction()

function(kelvra_add_test name)
  cmake_parse_arguments(T "QT;INTEGRATION" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  _kelvra_check_label(${name} "${T_LABEL}")
  add_executable(${name} ${T_SOURCES})
  if(T_QT)
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    target_link_libraries(${name} PRIVATE Qt6::Test ${T_LIBS})
  else()
    target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock ${T_LIBS})
  endif()
  target_link_libraries(${name} PRIVATE kelvra_testsupport)
  add_test(NAME ${name} COMMAND ${name})
  if(T_INTEGRATION)
    set(kind integration)
  else()
    set(kind unit)
    add_dependencies(kelvra_unit_tests ${name})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES
    LABELS "${T_LABEL};${kind}"
    TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;KELVRA_SOURCE_DIR=${PROJECT_SOURCE_DIR};KELVRA_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# A Qt Quick Test executable over a folder of tst_*.qml files.
#   kelvra_add_quick_test(<name> LABEL <module> QML_DIR <dir> [SOURCES <setup.cpp>] [LIBS ...])
function(kelvra_add_quick_test name)
  cmake_parse_arguments(T "" "LABEL;QML_DIR" "SOURCES;LIBS" ${ARGN})
  _kelvra_check_label(${name} "${T_LABEL}")
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_link_libraries(${name} PRIVATE Qt6::QuickTest Qt6::Qml Qt6::Quick ${T_LIBS})
  target_compile_definitions(${name} PRIVATE QUICK_TEST_SOURCE_DIR="${T_QML_DIR}")
  add_test(NAME ${name} COMMAND ${name} -input ${T_QML_DIR})
  add_dependencies(kelvra_unit_tests ${name})
  set_tests_properties(${name} PROPERTIES
    LABELS "${T_LABEL};unit"
    TIMEOUT 300
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;KELVRA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
