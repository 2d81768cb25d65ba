# cmake -DSOURCE=<node> -DLINK=<bin>/node -P link-node.cmake
# Links LINK to the program SOURCE leads to, when SOURCE exists; otherwise
# removes a link left at LINK. A file at LINK that is not a link is left
# alone.
if(EXISTS "${SOURCE}")
  file(REAL_PATH "${SOURCE}" target)
  set(current "")
  if(IS_SYMLINK "${LINK}")
    file(READ_SYMLINK "${LINK}" current)
  endif()
  if(NOT current STREQUAL target)
    file(REMOVE "${LINK}")
    file(CREATE_LINK "${target}" "${LINK}" SYMBOLIC)
  endif()
elseif(IS_SYMLINK "${LINK}")
  file(REMOVE "${LINK}")
endif()
