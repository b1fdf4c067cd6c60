# Included by src/app/CMakeLists.txt (resources/ is not a subsystem folder of its own).
# Lays the runtime folders (emoticons, pictures, sounds, skin, ...) beside the program: the program folder of a
# build is the folder of ChatZAV.  Only the given folders are copied; the generator tools stay here.
set(ZAV_RUNTIME_FOLDERS picture Picture Music Skin Images Screens Resource)
function(zav_lay_resources target)
  set(src "${PROJECT_SOURCE_DIR}/resources")
  set(dst "$<TARGET_FILE_DIR:${target}>")
  set(commands)
  foreach(folder ${ZAV_RUNTIME_FOLDERS})
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy_directory "${src}/${folder}" "${dst}/${folder}")
  endforeach()
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS "${src}/picture/*" "${src}/Picture/*" "${src}/Music/*"
       "${src}/Skin/*" "${src}/Images/*" "${src}/Screens/*" "${src}/Resource/*")
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${target}-resources.stamp")
  add_custom_command(OUTPUT "${stamp}" ${commands}
    COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
    DEPENDS ${inputs}
    COMMENT "Laying the runtime folders beside ${target}" VERBATIM)
  add_custom_target(${target}_resources DEPENDS "${stamp}")
  add_dependencies(${target} ${target}_resources)
endfunction()
