# kelvarn_add_sfunction(<S-function name> [TARGET <target>] [SIGNALS <file>] <sources>...)
#
# Builds a Level-2 S-function plug-in for the kelvarn host: a shared library
# named exactly <S-function name> plus the platform's suffix (Throttle.so),
# compiled as a MEX file against sdk/, exporting mexFunction alone, and
# placed in the build's plug-in folder where the host looks for it. The
# CMake target is <S-function name> unless TARGET names another. It links
# with --no-undefined: a call the SDK lacks fails the build, naming it.
# SIGNALS names the block's signal declarations (host/signal_table.hpp),
# copied beside the library as <S-function name>.signals.json.
#
# Outside this tree the same is one compiler command:
#   cc -shared -fPIC -fvisibility=hidden -DMATLAB_MEX_FILE \
#      -I<kelvarn>/sdk/include myblock.c -Wl,--no-undefined -lm -o MyBlock.so
function(kelvarn_add_sfunction name)
  cmake_parse_arguments(SF "" "TARGET;SIGNALS" "" ${ARGN})
  set(sources ${SF_UNPARSED_ARGUMENTS})
  if(SF_TARGET)
    set(target ${SF_TARGET})
  else()
    set(target ${name})
  endif()
  kelvarn_sfunction_target_(${target} ${name} ${sources})
  if(SF_SIGNALS)
    get_filename_component(signals ${SF_SIGNALS} ABSOLUTE)
    # A changed file relinks the plug-in, and so is copied again.
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${signals})
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${signals} $<TARGET_FILE_DIR:${target}>/${name}.signals.json)
    set_property(TARGET ${target} PROPERTY KELVARN_SIGNALS ${signals})
  endif()
endfunction()

function(kelvarn_sfunction_target_ name sfunction)
  add_library(${name} MODULE ${ARGN})
  target_link_libraries(${name} PRIVATE kelvarn_sdk)
  target_compile_definitions(${name} PRIVATE MATLAB_MEX_FILE)
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${sfunction}
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${KELVARN_PLUGIN_DIR})
  if(UNIX AND NOT APPLE)
    target_link_options(${name} PRIVATE -Wl,--no-undefined -Wl,--exclude-libs,ALL)
    target_link_libraries(${name} PRIVATE ${CMAKE_DL_LIBS} m)
  endif()
endfunction()
