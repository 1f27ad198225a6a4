# A library loaded at run time rather than linked: its soname as dlopen takes it
# (lib<name>.so.N) in <prefix>_SONAME, and the Debian package that holds it (lib<name>N) in
# <prefix>_PACKAGE; both empty when the library is not found.
include_guard(GLOBAL)
function(rupelo_soname prefix name)
  set(soname "")
  set(package "")
  find_library(${prefix}_FILE NAMES ${name} HINTS ${ARGN})
  if(${prefix}_FILE)
    get_filename_component(real ${${prefix}_FILE} REALPATH)
    get_filename_component(real ${real} NAME)
    string(REGEX MATCH "^lib${name}\\.so\\.[0-9]+" soname "${real}")
    string(REGEX REPLACE "^lib${name}\\.so\\.([0-9]+)$" "lib${name}\\1" package "${soname}")
  endif()
  set(${prefix}_SONAME "${soname}" PARENT_SCOPE)
  set(${prefix}_PACKAGE "${package}" PARENT_SCOPE)
endfunction()
