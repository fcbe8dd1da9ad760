#==============================================================================
# The Debian package (scripts/package.sh runs cpack in the normal build):
#   /usr/lib/vst3/Vexora Tempolis.vst3     the VST3 plug-in
#   /usr/lib/lv2/Vexora Tempolis.lv2       the LV2 plug-in
#   /usr/bin/vexora-tempolis               the standalone app (desktop entry, icon)
#   /usr/bin/vexora-tempolis-voices        scripts/voices.sh: a voice library in
#                                          another language for the user
#   /usr/share/vexora-tempolis/{sections,counts}
#                                          the default voice library, generated
#                                          when the package is built; the app
#                                          reads it after the user's own folders
# Runtime dependencies: the shared libraries the binaries link (dpkg-shlibdeps)
# and the ones JUCE loads at run time (X11, JACK), the voice tools, and Avahi.

set (vexora_artefacts "${CMAKE_BINARY_DIR}/VexoraTempolis_artefacts/${CMAKE_BUILD_TYPE}")
set (vexora_package_files "${CMAKE_CURRENT_LIST_DIR}/package")

set (CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
     OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install (DIRECTORY "${vexora_artefacts}/VST3/Vexora Tempolis.vst3" DESTINATION lib/vst3 USE_SOURCE_PERMISSIONS)
install (DIRECTORY "${vexora_artefacts}/LV2/Vexora Tempolis.lv2" DESTINATION lib/lv2 USE_SOURCE_PERMISSIONS)
install (PROGRAMS "${vexora_artefacts}/Standalone/Vexora Tempolis" DESTINATION bin RENAME vexora-tempolis)
install (PROGRAMS "${CMAKE_SOURCE_DIR}/scripts/voices.sh" DESTINATION bin RENAME vexora-tempolis-voices)
install (FILES "${vexora_package_files}/vexora-tempolis.desktop" DESTINATION share/applications)
install (FILES "${CMAKE_SOURCE_DIR}/source/comms/assets/icon.svg" DESTINATION share/icons/hicolor/scalable/apps
         RENAME vexora-tempolis.svg)

# Debian's changelog and man pages are compressed with gzip -9n (no name, no time).
set (vexora_generated "${CMAKE_BINARY_DIR}/package")
file (MAKE_DIRECTORY "${vexora_generated}")
foreach (page changelog vexora-tempolis.1 vexora-tempolis-voices.1)
    execute_process (COMMAND gzip -9nc "${vexora_package_files}/${page}"
                     OUTPUT_FILE "${vexora_generated}/${page}.gz" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
install (FILES "${vexora_package_files}/copyright" "${vexora_generated}/changelog.gz"
         DESTINATION share/doc/vexora-tempolis)
install (FILES "${vexora_generated}/vexora-tempolis.1.gz" "${vexora_generated}/vexora-tempolis-voices.1.gz"
         DESTINATION share/man/man1)

# Strip the binaries (install(TARGETS) is not used for JUCE's bundles), and
# generate the default voice library into the staged tree.
install (CODE "
    set (root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    foreach (binary \"lib/vst3/Vexora Tempolis.vst3/Contents/x86_64-linux/Vexora Tempolis.so\"
                    \"lib/lv2/Vexora Tempolis.lv2/libVexora Tempolis.so\" \"bin/vexora-tempolis\")
        if (EXISTS \"\${root}/\${binary}\")
            execute_process (COMMAND \"${CMAKE_STRIP}\" --strip-unneeded --remove-section=.comment --remove-section=.note \"\${root}/\${binary}\"
                             COMMAND_ERROR_IS_FATAL ANY)
        endif()
    endforeach()
    message (STATUS \"Generating the default voice library in \${root}/share/vexora-tempolis\")
    execute_process (COMMAND \"${CMAKE_SOURCE_DIR}/scripts/voices.sh\" --lang en --dir \"\${root}/share/vexora-tempolis\"
                     OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    # The list of generated files is for a user's own folder only.
    file (REMOVE \"\${root}/share/vexora-tempolis/.vexora-voices\")
    file (GLOB_RECURSE voices \"\${root}/share/vexora-tempolis/*.wav\")
    file (CHMOD \${voices} FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
")

set (CPACK_GENERATOR DEB)
set (CPACK_PACKAGE_NAME vexora-tempolis)
set (CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set (CPACK_PACKAGING_INSTALL_PREFIX /usr)
set (CPACK_PACKAGE_CONTACT "Vexora <support@vexora.audio>")
set (CPACK_PACKAGE_DESCRIPTION_SUMMARY "spoken section cues and show control for live music")
# The synopsis above; CPack indents these lines and writes the empty one as " .".
set (CPACK_PACKAGE_DESCRIPTION "Vexora Tempolis follows the DAW's play head, speaks a cue ahead of each song
section into the band's in-ear mix, and fires each section's show link (OSC,
MIDI, ProPresenter). Master, slave and backup instances stay in sync over the
network, and phones open the Vexora Comms crew app in their browser.

This package holds the VST3 and LV2 plug-ins, the standalone app (which
follows a JACK transport) and an English default voice library.")
set (CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set (CPACK_DEBIAN_PACKAGE_SECTION sound)
set (CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set (CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://vexora.audio")
set (CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time by JUCE (not linked, so dpkg-shlibdeps cannot see them),
# and the tools the voice generator runs.
set (CPACK_DEBIAN_PACKAGE_DEPENDS
     "libx11-6, libxext6, libxrandr2, libxinerama1, libxcursor1, libjack-jackd2-0 | libjack0, espeak-ng, sox")
# Publishing vexora.local needs the Avahi daemon; JACK's server for the standalone.
set (CPACK_DEBIAN_PACKAGE_RECOMMENDS "avahi-daemon, jackd2")
set (CPACK_DEBIAN_PACKAGE_SUGGESTS "ardour")
set (CPACK_DEBIAN_COMPRESSION_TYPE xz)
set (CPACK_STRIP_FILES OFF)
set (CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/package")

include (CPack)
