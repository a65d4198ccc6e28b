# Compiles dropped_result.cpp with the project's compiler and warning flags: a variant that
# drops a Result or Status must fail for that drop (and not for some other error), and the
# variant that keeps them must compile, so that the check cannot pass by a broken setup.
# Usage: cmake -DCXX=<compiler> -DFLAGS="<flags>" -DSOURCE_DIR=<project root> -P check_dropped_result.cmake
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
set(source ${SOURCE_DIR}/test/compile/dropped_result.cpp)

function(compile variant)
  set(defines)
  if(variant)
    set(defines -D${variant})
  endif()
  execute_process(
    COMMAND ${CXX} ${flags} -I${SOURCE_DIR}/src ${defines} -fsyntax-only ${source}
    RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(code ${code} PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
endfunction()

compile("")
if(NOT code EQUAL 0)
  message(FATAL_ERROR "keeping every result must compile, but:\n${out}")
endif()

foreach(variant DROP_STATUS DROP_RESULT)
  compile(${variant})
  if(code EQUAL 0)
    message(FATAL_ERROR "${variant}: a dropped result compiled")
  endif()
  if(NOT out MATCHES "unused-result|nodiscard")
    message(FATAL_ERROR "${variant}: the compile failed, but not for the dropped result:\n${out}")
  endif()
  message(STATUS "${variant}: refused as it should be")
endforeach()
