# Included by src/app/CMakeLists.txt.  Lays the Flash player of magic emoticons beside the program: the local page
# Flash/player.html, Ruffle in Flash/ruffle/ (from .deps/ruffle, which scripts/setup fetches; without it nothing
# plays), and the demo movies made for zavserver in Picture/Magic/ (played when no address is configured).
function(zav_lay_flash target)
  set(dst "$<TARGET_FILE_DIR:${target}>")
  set(page "${PROJECT_SOURCE_DIR}/resources/Flash/player.html")
  set(ruffle "${PROJECT_SOURCE_DIR}/.deps/ruffle")
  set(commands COMMAND ${CMAKE_COMMAND} -E make_directory "${dst}/Flash/ruffle" "${dst}/Picture/Magic"
               COMMAND ${CMAKE_COMMAND} -E copy "${page}" "${dst}/Flash/player.html")
  set(inputs "${page}")
  if(EXISTS "${ruffle}/ruffle.js")
    file(GLOB ruffle_files CONFIGURE_DEPENDS "${ruffle}/*.js" "${ruffle}/*.wasm" "${ruffle}/LICENSE*" "${ruffle}/VERSION")
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy ${ruffle_files} "${dst}/Flash/ruffle/")
    list(APPEND inputs ${ruffle_files})
  else()
    message(STATUS "Ruffle not found in ${ruffle} (scripts/setup fetches it): magic emoticons will not play")
  endif()
  list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy_directory "${CMAKE_BINARY_DIR}/server/magic"
                                "${dst}/Picture/Magic")
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${target}-flash.stamp")
  add_custom_command(OUTPUT "${stamp}" ${commands}
    COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
    DEPENDS ${inputs} zav_magic_movies
    COMMENT "Laying the Flash player beside ${target}" VERBATIM)
  add_custom_target(${target}_flash DEPENDS "${stamp}")
  add_dependencies(${target} ${target}_flash)
endfunction()
