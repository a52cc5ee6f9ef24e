# The Debian package (cpack -G DEB, or scripts/package.sh) and the tests of what an install holds.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qs)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "QS maintainers <qs@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "publish/subscribe messaging middleware: libraries, message server, clients")
set(CPACK_PACKAGE_DESCRIPTION "Processes exchange typed messages addressed to hierarchical subjects; the message
server qsserver routes every published message to each process that subscribed to a matching
subject.  The package holds the libraries libqsutil, libqsipc, libqsserver, libqsbroker,
libqsipcobj (the C++ object binding) and libqsovm (the extension kit) with their headers,
pkg-config and CMake package files; the message server qsserver with its remote-start scripts
qsrsh and qsremsrv and its systemd user unit; the broker qsbroker with its remote-start script
qsrembrk; the command-line monitor qsmon and the graphical monitor ZEBmon; the
example clients qs_publish and qs_subscribe; the file-transfer sender qsftp and receiver
qsftpd; the stand-in encrypt server vodadar.x; qsvi, which opens a file in vi at a line for
the editor setting vi; and their manual pages.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# A Debian package installs under /usr, whatever prefix the build was configured with.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The dependencies come from the programs and libraries themselves (dpkg-shlibdeps), and the
# package's own libraries are announced to later packages (a shlibs file).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_STRIP_FILES OFF)
include(CPack)

# Tests of the install tree: a relocated install runs its programs without any library path, a
# program of the user's own builds against it through pkg-config and through the CMake package
# and talks through the installed server, the Debian package holds what the install tree holds
# and runs from a scratch root, the README's paths run with the installed programs as a new
# user walks them, and every manual page renders without a warning.  The first three
# link and run what the build installs, so sanitizer builds (whose libraries need the runtime
# of their sanitizer) leave them out.
function(qs_add_install_tests)
  get_property(pages GLOBAL PROPERTY QS_MAN_PAGES)
  if(pages)
    add_test(NAME man_pages COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check_man.sh ${pages})
    set_tests_properties(man_pages PROPERTIES LABELS unit TIMEOUT 60)
  endif()
  # Every function the installed C headers declare is exported by its library (the declarations
  # come from gcc's -aux-info).
  if(CMAKE_C_COMPILER_ID STREQUAL "GNU")
    foreach(spec "qsutil|util/include/qsutil.h|util/include"
                 "qsipc|ipc/include/qsipc.h|ipc/include|util/include"
                 "qsserver|server/include/qsserver.h|server/include|ipc/include|util/include"
                 "qsovm|ovmlib/include/qsovm.h|ovmlib/include|server/include|ipc/include|util/include")
      string(REPLACE "|" ";" parts "${spec}")
      list(POP_FRONT parts lib header)
      set(dirs "")
      foreach(d IN LISTS parts)
        list(APPEND dirs ${PROJECT_SOURCE_DIR}/${d})
      endforeach()
      add_test(NAME exported_interface_${lib} COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check_exports.sh
        ${CMAKE_C_COMPILER} $<TARGET_FILE:${lib}> ${PROJECT_SOURCE_DIR}/${header} ${dirs})
      set_tests_properties(exported_interface_${lib} PROPERTIES LABELS unit TIMEOUT 60)
    endforeach()
  endif()
  if(NOT QS_SANITIZE STREQUAL "" OR QS_BUILD_FUZZ)
    return()
  endif()
  add_test(NAME install_tree COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/install_check.sh
    ${CMAKE_BINARY_DIR} ${CMAKE_C_COMPILER})
  add_test(NAME debian_package COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/package.sh ${CMAKE_BINARY_DIR})
  add_test(NAME newuser_check COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/newuser_check.sh ${CMAKE_BINARY_DIR})
  # All install from the build tree; cmake --install writes its manifest there.
  set_tests_properties(install_tree debian_package newuser_check PROPERTIES LABELS unit TIMEOUT 300
                       RESOURCE_LOCK install)
endfunction()
