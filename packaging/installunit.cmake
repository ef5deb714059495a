# Runs inside `cmake --install`, where CMAKE_INSTALL_PREFIX is the prefix of
# this install, so ExecStart names the scanctl that the same install wrote.
# The unit lands below $DESTDIR like every other installed file.
foreach(var HALVANE_UNIT_TEMPLATE HALVANE_UNIT_DIR HALVANE_BINDIR)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "installunit.cmake: ${var} is not set")
    endif()
endforeach()

function(halvane_under_prefix out path)
    if(IS_ABSOLUTE "${path}")
        set(${out} "${path}" PARENT_SCOPE)
    else()
        set(${out} "${CMAKE_INSTALL_PREFIX}/${path}" PARENT_SCOPE)
    endif()
endfunction()

halvane_under_prefix(bindir "${HALVANE_BINDIR}")
halvane_under_prefix(unitdir "${HALVANE_UNIT_DIR}")
set(HALVANE_INSTALLED_SCANCTL "${bindir}/scanctl")
set(unit "$ENV{DESTDIR}${unitdir}/halvane-edr.service")

message(STATUS "Installing: ${unit}")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${unitdir}")
configure_file("${HALVANE_UNIT_TEMPLATE}" "${unit}" @ONLY NO_SOURCE_PERMISSIONS)
# Listed as cmake lists what it installs: without DESTDIR.
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unitdir}/halvane-edr.service")
