# cmake -DLIST=FILE -DFORBIDDEN=REGEX -P check_links.cmake: FILE holds what a target links,
# one a line; fails naming each one that matches REGEX.
file(STRINGS ${LIST} links)
set(bad 0)
foreach(l ${links})
  if(l MATCHES "${FORBIDDEN}")
    message("links ${l}")
    math(EXPR bad "${bad} + 1")
  endif()
endforeach()
if(bad GREATER 0)
  message(FATAL_ERROR "${bad} link(s) the target does not need")
endif()
