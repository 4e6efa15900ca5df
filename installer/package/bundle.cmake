# Lays out the installer bundle from the signed package, zips it and signs
# the zip. Every program of the bundle is the package's own file, taken from
# the archive, so a peer check that hashes one matches the other.
#   cmake -D PACKAGE_DIR=<dir of package.tar.gz> -D OUT_DIR=<dir> -D SIGN=<sign.cmake>
#         [-D KEY=<private.pem> -D PUBLIC=<hex> -D OPENSSL=<program>] -P bundle.cmake
set(_kmo_stage "${OUT_DIR}/stage")
set(_kmo_app "${OUT_DIR}/KmoSetupApp.app")
set(_kmo_contents "${_kmo_app}/Contents")
file(REMOVE_RECURSE "${_kmo_stage}" "${_kmo_app}" "${OUT_DIR}/KmoSetupApp.zip" "${OUT_DIR}/KmoSetupApp.zip.sig")
file(MAKE_DIRECTORY "${_kmo_stage}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xzf "${PACKAGE_DIR}/package.tar.gz"
  WORKING_DIRECTORY "${_kmo_stage}" RESULT_VARIABLE _kmo_status)
if(NOT _kmo_status EQUAL 0)
  message(FATAL_ERROR "bundle.cmake: cannot unpack ${PACKAGE_DIR}/package.tar.gz")
endif()

# source in the package (relative to the stage) -> place in Contents
set(_kmo_places
  "bin/KmoSetupApp|MacOS/KmoSetupApp"
  "bin/kmo-helper-install|MacOS/kmo-helper-install"
  "bin/DeployHelper|Library/LaunchServices/com.kalmo.remote.DeployHelper"
  "bin/DeployHelper.bundle|Library/LaunchServices/com.kalmo.remote.DeployHelper.bundle"
  "share/KmoSetupApp/en.lproj/Localizable.strings|Resources/en.lproj/Localizable.strings")
foreach(_kmo_place IN LISTS _kmo_places)
  string(REPLACE "|" ";" _kmo_pair "${_kmo_place}")
  list(GET _kmo_pair 0 _kmo_from)
  list(GET _kmo_pair 1 _kmo_to)
  if(NOT EXISTS "${_kmo_stage}/${_kmo_from}")
    # The installer program is optional while it is not part of the build.
    message(STATUS "bundle.cmake: the package has no ${_kmo_from}")
    continue()
  endif()
  get_filename_component(_kmo_folder "${_kmo_contents}/${_kmo_to}" DIRECTORY)
  file(MAKE_DIRECTORY "${_kmo_folder}")
  file(COPY_FILE "${_kmo_stage}/${_kmo_from}" "${_kmo_contents}/${_kmo_to}")
endforeach()
file(MAKE_DIRECTORY "${_kmo_contents}/InstallerPackage")
file(COPY_FILE "${PACKAGE_DIR}/package.tar.gz" "${_kmo_contents}/InstallerPackage/package.tar.gz")
if(EXISTS "${PACKAGE_DIR}/package.tar.gz.sig")
  file(COPY_FILE "${PACKAGE_DIR}/package.tar.gz.sig" "${_kmo_contents}/InstallerPackage/package.tar.gz.sig")
endif()
file(REMOVE_RECURSE "${_kmo_stage}")

execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf KmoSetupApp.zip --format=zip KmoSetupApp.app
  WORKING_DIRECTORY "${OUT_DIR}" RESULT_VARIABLE _kmo_status)
if(NOT _kmo_status EQUAL 0)
  message(FATAL_ERROR "bundle.cmake: cannot zip ${_kmo_app}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -D "FILE=${OUT_DIR}/KmoSetupApp.zip" -D "KEY=${KEY}" -D "PUBLIC=${PUBLIC}"
  -D "OPENSSL=${OPENSSL}" -P "${SIGN}" RESULT_VARIABLE _kmo_status)
if(NOT _kmo_status EQUAL 0)
  message(FATAL_ERROR "bundle.cmake: cannot sign ${OUT_DIR}/KmoSetupApp.zip")
endif()
