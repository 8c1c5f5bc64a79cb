# Lays out <build>/Kelvarn_files/: the real CoolProp under its versioned name,
# and at the binding path libCoolProp.so the library that the plug-ins load.
#   KELVARN_PROPERTY_LIBRARY=coolprop  plain CoolProp at the binding path
#   KELVARN_PROPERTY_LIBRARY=fast      our PropsSI over reused states (props/)
set(KELVARN_PROPERTY_LIBRARY "coolprop" CACHE STRING "Library at Kelvarn_files/libCoolProp.so: fast or coolprop")
set_property(CACHE KELVARN_PROPERTY_LIBRARY PROPERTY STRINGS fast coolprop)

get_filename_component(_kv_cp_name ${KELVARN_COOLPROP_LIBRARY} NAME)
set(KELVARN_COOLPROP_COPY ${KELVARN_FILES_DIR}/${_kv_cp_name})
set(_kv_outputs ${KELVARN_COOLPROP_COPY})
add_custom_command(OUTPUT ${KELVARN_COOLPROP_COPY}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KELVARN_FILES_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KELVARN_COOLPROP_LIBRARY} ${KELVARN_COOLPROP_COPY}
  DEPENDS ${KELVARN_COOLPROP_LIBRARY}
  COMMENT "Copying CoolProp into Kelvarn_files/")

if(KELVARN_PROPERTY_LIBRARY STREQUAL "coolprop")
  add_custom_command(OUTPUT ${KELVARN_FILES_DIR}/libCoolProp.so
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KELVARN_COOLPROP_LIBRARY} ${KELVARN_FILES_DIR}/libCoolProp.so
    DEPENDS ${KELVARN_COOLPROP_LIBRARY}
    COMMENT "Installing plain CoolProp at Kelvarn_files/libCoolProp.so")
  list(APPEND _kv_outputs ${KELVARN_FILES_DIR}/libCoolProp.so)
elseif(NOT KELVARN_PROPERTY_LIBRARY STREQUAL "fast")
  message(FATAL_ERROR "KELVARN_PROPERTY_LIBRARY must be fast or coolprop, not '${KELVARN_PROPERTY_LIBRARY}'")
endif()
add_custom_target(kelvarn_property_library ALL DEPENDS ${_kv_outputs})
