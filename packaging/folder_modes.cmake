# Run by cpack on its staging folder once the components are installed there
# and before it packs them: the folders that the install made implicitly took
# the umask of whoever runs cpack (0750 under umask 027), and a package's
# folders are 0755 whatever that was. Installed files have their modes set by
# the install already.
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(entry IN LISTS entries)
    if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
        file(CHMOD "${entry}" DIRECTORY_PERMISSIONS
            OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
endforeach()
