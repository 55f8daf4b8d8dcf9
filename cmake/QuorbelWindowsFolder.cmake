# SPDX-License-Identifier: MIT
# Windows builds: a folder per architecture laid out as hosts look for
# plugins, and the same as a zip archive, both beside the build tree's DLLs:
#   quorbel-VERSION-windows-ARCH/
#     README.txt                   where each part goes (doc/windows/README.txt.in)
#     LICENSE.txt
#     LV2/quorbel.lv2/             for %APPDATA%\LV2 or %COMMONPROGRAMFILES%\LV2
#     LADSPA/quorbel-ladspa.dll    for Audacity's Plug-Ins folder or LADSPA_PATH
#     library/quorbel.dll, quorbel.h
#   quorbel-VERSION-windows-ARCH.zip
# ARCH is x64 or x86.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(QUORBEL_WINDOWS_ARCH x64)
  set(QUORBEL_WINDOWS_BITS 64)
else()
  set(QUORBEL_WINDOWS_ARCH x86)
  set(QUORBEL_WINDOWS_BITS 32)
endif()
set(name quorbel-${PROJECT_VERSION}-windows-${QUORBEL_WINDOWS_ARCH})
set(QUORBEL_WINDOWS_FOLDER ${PROJECT_BINARY_DIR}/${name})
set(staged ${PROJECT_BINARY_DIR}/windows-folder)
# Windows' own line ends for the two text files.
configure_file(${PROJECT_SOURCE_DIR}/doc/windows/README.txt.in ${staged}/README.txt @ONLY NEWLINE_STYLE CRLF)
configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${staged}/LICENSE.txt NEWLINE_STYLE CRLF)

set(bundle ${QUORBEL_WINDOWS_FOLDER}/LV2/quorbel.lv2)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/${name}.zip
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${QUORBEL_WINDOWS_FOLDER}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${bundle} ${QUORBEL_WINDOWS_FOLDER}/LADSPA
          ${QUORBEL_WINDOWS_FOLDER}/library
  COMMAND ${CMAKE_COMMAND} -E copy ${staged}/README.txt ${staged}/LICENSE.txt ${QUORBEL_WINDOWS_FOLDER}
  COMMAND ${CMAKE_COMMAND} -E copy ${QUORBEL_LV2_BUNDLE}/manifest.ttl ${QUORBEL_LV2_BUNDLE}/quorbel.ttl
          $<TARGET_FILE:quorbel_lv2> ${bundle}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:quorbel_ladspa> ${QUORBEL_WINDOWS_FOLDER}/LADSPA
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:quorbel> ${PROJECT_SOURCE_DIR}/include/quorbel.h
          ${QUORBEL_WINDOWS_FOLDER}/library
  COMMAND ${CMAKE_COMMAND} -E tar cf ${name}.zip --format=zip ${name}
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  DEPENDS quorbel quorbel_lv2 quorbel_ladspa ${staged}/README.txt ${staged}/LICENSE.txt
          ${QUORBEL_LV2_BUNDLE}/manifest.ttl ${QUORBEL_LV2_BUNDLE}/quorbel.ttl
          ${PROJECT_SOURCE_DIR}/include/quorbel.h
  COMMENT "The Windows folder ${name} and its zip archive")
add_custom_target(quorbel_windows_folder ALL DEPENDS ${PROJECT_BINARY_DIR}/${name}.zip)
