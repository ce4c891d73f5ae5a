# Installed layout (Linux) and the Debian package:
#   bin/delvanook                            the program, RUNPATH $ORIGIN/../lib/delvanook
#   lib/delvanook/libonnxruntime.so.1        ONNX Runtime from third_party/ (not in Debian)
#   share/delvanook/assets/                  shipped models (Silero VAD), found by program_asset_dir()
#   share/delvanook/wakeword_data/models/    the wake-word listener's models
#   share/delvanook/demo/                    demo recording and the small demo model (--demo-dictation)
#   share/applications/delvanook.desktop     menu entry
#   share/icons/hicolor/<n>x<n>/apps/        icon
# The program finds share/delvanook through find_program_file (common/program_files.h).
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

include(GNUInstallDirs)
set(DELVANOOK_SHARE_DIR "${CMAKE_INSTALL_DATADIR}/delvanook")
set(DELVANOOK_PRIVATE_LIB_DIR "lib/delvanook")

set_target_properties(delvanook PROPERTIES INSTALL_RPATH "$ORIGIN/../${DELVANOOK_PRIVATE_LIB_DIR}")
install(TARGETS delvanook RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The library's soname is libonnxruntime.so.1: install the file under that name.
install(FILES "${ONNXRUNTIME_LIBRARY_FILE}" DESTINATION ${DELVANOOK_PRIVATE_LIB_DIR} RENAME libonnxruntime.so.1)

set(_silero "${PROJECT_SOURCE_DIR}/third_party/models/silero/silero_vad_v6.onnx")
if(EXISTS "${_silero}")
  install(FILES "${_silero}" DESTINATION ${DELVANOOK_SHARE_DIR}/assets)
else()
  message(WARNING "Silero VAD model missing at ${_silero}: the installation will lack it (run scripts/setup.sh)")
endif()
# The wake-word listener's models (the feature models from set-up, the words trained here).
foreach(_m ${DELVANOOK_WAKEWORD_MODELS})
  if(EXISTS "${_m}")
    install(FILES "${_m}" DESTINATION ${DELVANOOK_SHARE_DIR}/wakeword_data/models)
  endif()
endforeach()
install(FILES "${PROJECT_SOURCE_DIR}/data/demo/dictation_sample.wav" DESTINATION ${DELVANOOK_SHARE_DIR}/demo)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/tests/data/speech_model/tiny-int8" DESTINATION ${DELVANOOK_SHARE_DIR}/demo)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/tests/data/gigaam_model/v3/" DESTINATION ${DELVANOOK_SHARE_DIR}/demo/gigaam-v3)

install(FILES "${PROJECT_SOURCE_DIR}/data/desktop/delvanook.desktop" DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(_size 64 256)
  install(FILES "${PROJECT_SOURCE_DIR}/data/icons/delvanook-${_size}.png"
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}x${_size}/apps RENAME delvanook.png)
endforeach()

# The Debian package. Depends come from dpkg-shlibdeps over the installed binaries, plus the
# pieces loaded at run time that it cannot see: the ALSA plugins through which PortAudio
# reaches the sound server.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME delvanook)
set(CPACK_PACKAGE_VERSION "${DELVANOOK_VERSION}")
set(CPACK_PACKAGE_VENDOR "DelvaNook")
set(CPACK_PACKAGE_CONTACT "DelvaNook developers <packages@delvanook.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Local voice input: hold both Shift keys, speak, and the text is typed")
set(CPACK_PACKAGE_DESCRIPTION "DelvaNook is a tray tool for voice input. Speech is recognised on this computer\n with a local model and pasted into the focused window.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# ONNX Runtime ships inside the package; dpkg-shlibdeps finds it there (relative to the
# staging root it runs in).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "usr/${DELVANOOK_PRIVATE_LIB_DIR}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libasound2-plugins")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pulseaudio | pipewire-pulse")
set(CPACK_STRIP_FILES ON)
include(CPack)
