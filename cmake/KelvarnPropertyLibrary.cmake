# Lays out <build>/Kelvarn_files/: the real CoolProp under its versioned name,
# and at the binding path libCoolProp.so the library that the plug-ins load.
#   KELVARN_PROPERTY_LIBRARY=fast      our PropsSI over kept states (props/), the
#                                      default; it loads the versioned CoolProp
#                                      beside it
#   KELVARN_PROPERTY_LIBRARY=coolprop  plain CoolProp at the binding path
if(TARGET kelvarn_props)
  set(_kv_default_property_library fast)
else()
  set(_kv_default_property_library coolprop)
endif()
set(KELVARN_PROPERTY_LIBRARY "${_kv_default_property_library}" CACHE STRING "Library at Kelvarn_files/libCoolProp.so: fast or coolprop")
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
elseif(KELVARN_PROPERTY_LIBRARY STREQUAL "fast")
  if(NOT TARGET kelvarn_props)
    message(FATAL_ERROR "KELVARN_PROPERTY_LIBRARY=fast needs the fast property library (props/), which this tree lacks; use coolprop")
  endif()
  add_custom_command(OUTPUT ${KELVARN_FILES_DIR}/libCoolProp.so
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KELVARN_FILES_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:kelvarn_props> ${KELVARN_FILES_DIR}/libCoolProp.so
    DEPENDS kelvarn_props $<TARGET_FILE:kelvarn_props>
    COMMENT "Installing the fast property library at Kelvarn_files/libCoolProp.so")
else()
  message(FATAL_ERROR "KELVARN_PROPERTY_LIBRARY must be fast or coolprop, not '${KELVARN_PROPERTY_LIBRARY}'")
endif()
list(APPEND _kv_outputs ${KELVARN_FILES_DIR}/libCoolProp.so)
add_custom_target(kelvarn_property_library ALL DEPENDS ${_kv_outputs})
