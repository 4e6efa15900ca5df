# Writes the units' environment file: "NAME=value" for each key setting the
# build sets, nothing for those it leaves empty. Run as a script
#   cmake -D OUTPUT=<file> [-D KMO_AES_KEY_PHRASE=...] ... -P environment.cmake
# or included with the same variables set. The file is rewritten only when
# its text changes, so an unchanged build does not package again.
if(NOT OUTPUT)
  message(FATAL_ERROR "environment.cmake: OUTPUT names no file")
endif()
set(_kmo_environment "")
foreach(_kmo_name KMO_AES_KEY_PHRASE KMO_AES_IV KMO_PACKAGER_IV KMO_SIGNER_KEY KMO_UPDATE_SIGNING_KEY)
  set(_kmo_value "${${_kmo_name}}")
  if(_kmo_value STREQUAL "")
    continue()
  endif()
  # The installing helper drops a value that spans lines: refuse it here.
  if(_kmo_value MATCHES "[\r\n]")
    message(FATAL_ERROR "environment.cmake: ${_kmo_name} holds a line break")
  endif()
  string(APPEND _kmo_environment "${_kmo_name}=${_kmo_value}\n")
endforeach()
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "${_kmo_environment}" @ONLY)
# Key material: the builder's alone in the build tree too.
file(CHMOD "${OUTPUT}" PERMISSIONS OWNER_READ OWNER_WRITE)
