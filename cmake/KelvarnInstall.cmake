# The program's own files, laid out the same way in the build folder and in
# an installation, so that `kelvarn` finds them relative to itself (it
# carries no path of this tree):
#
#   build folder             installation (cmake --install build --prefix P)
#   <build>/kelvarn          P/bin/kelvarn
#   <build>/plugins/         P/lib/kelvarn/plugins/      plug-ins, their .signals.json
#   <build>/fmu/             P/lib/kelvarn/fmu/          the FMU's library and CVODE
#   <build>/Kelvarn_files/   P/lib/kelvarn/Kelvarn_files/ the property library, CoolProp
#   <build>/tools/           P/lib/kelvarn/tools/        kelvarn plot, kelvarn sweep
#   <build>/python           P/lib/kelvarn/python        runs the tools' interpreter
#
# kelvarn looks beside itself first (a build folder), then in
# ../lib/kelvarn/ (an installation). The tools need matplotlib and Dask's
# distributed (tools/requirements.txt): KELVARN_INSTALL_PYTHON names the
# interpreter of an environment that has them (default: the one the build
# uses); KELVARN_PYTHON in the environment overrides it at run time.
include(GNUInstallDirs)
set(KELVARN_INSTALL_PYTHON "${KELVARN_PYTHON}" CACHE FILEPATH
    "Python (with tools/requirements.txt installed) that an installed kelvarn runs its tools with")
set(_kv_lib ${CMAKE_INSTALL_LIBDIR}/kelvarn)

# The build folder's own link to the tools, and a two-line script that runs
# their interpreter (a link would not do: a virtual environment's Python
# knows its environment by the path it is started from).
file(CREATE_LINK ${CMAKE_SOURCE_DIR}/tools ${CMAKE_BINARY_DIR}/tools SYMBOLIC)
function(kelvarn_python_script path python)
  file(WRITE ${path} "#!/bin/sh\nexec '${python}' \"$@\"\n")
  file(CHMOD ${path} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endfunction()
kelvarn_python_script(${CMAKE_BINARY_DIR}/python ${KELVARN_PYTHON})

install(TARGETS kelvarn RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(block Throttle Compressor Evaporator Condenser)
  install(TARGETS ${block} LIBRARY DESTINATION ${_kv_lib}/plugins)
  get_target_property(_kv_signals ${block} KELVARN_SIGNALS)
  install(FILES ${_kv_signals} DESTINATION ${_kv_lib}/plugins)
endforeach()
# The FMU's library with the solver library beside it, as in <build>/fmu/.
install(DIRECTORY ${CMAKE_BINARY_DIR}/fmu/ DESTINATION ${_kv_lib}/fmu USE_SOURCE_PERMISSIONS)
install(DIRECTORY ${KELVARN_FILES_DIR}/ DESTINATION ${_kv_lib}/Kelvarn_files USE_SOURCE_PERMISSIONS)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/tools/ DESTINATION ${_kv_lib}/tools USE_SOURCE_PERMISSIONS
        PATTERN "__pycache__" EXCLUDE)
kelvarn_python_script(${CMAKE_BINARY_DIR}/install_python ${KELVARN_INSTALL_PYTHON})
install(PROGRAMS ${CMAKE_BINARY_DIR}/install_python DESTINATION ${_kv_lib} RENAME python)
# The plug-in interface, for users who build their own blocks against it.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/sdk/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelvarn)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
