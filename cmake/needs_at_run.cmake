# tolvar_needs_at_run(TARGET NEEDED...): TARGET runs or loads these programs
# and modules, so they are built before it is linked. Unlike
# add_dependencies, which holds every source of TARGET until they are linked
# (the app, which tests start, is among a tree's last links), its sources
# compile beside them. A static library has no link to hold, so it waits
# as before.
function(tolvar_needs_at_run target)
  get_target_property(kind ${target} TYPE)
  foreach(needed IN LISTS ARGN)
    if(NOT TARGET ${needed})
      continue()
    endif()
    if(kind STREQUAL "STATIC_LIBRARY" OR kind STREQUAL "OBJECT_LIBRARY")
      add_dependencies(${target} ${needed})
    else()
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${needed}>)
    endif()
  endforeach()
endfunction()
