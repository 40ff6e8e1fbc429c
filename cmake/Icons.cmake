# The program's icons, all made at build time from the one drawing resources/pendra.svg:
# - the hicolor theme's sizes (PNG) and its scalable form, installed on Linux;
# - the window's own icons, compiled into the program as the resource "pendra";
# - pendra.ico for Windows (16 to 256 px, the 256 px one stored as PNG, as Windows
#   Vista and later read it).
# rsvg-convert comes from librsvg2-bin, icotool from icoutils.
find_program(PENDRA_RSVG_CONVERT rsvg-convert REQUIRED)
set(pendra_icon_source ${PROJECT_SOURCE_DIR}/resources/pendra.svg)
set(pendra_icon_dir ${PROJECT_BINARY_DIR}/icons)
file(MAKE_DIRECTORY ${pendra_icon_dir})

# pendra_render_icon(size out_var): the rule for one square PNG of the drawing.
function(pendra_render_icon size out_var)
    set(png ${pendra_icon_dir}/pendra-${size}.png)
    add_custom_command(OUTPUT ${png}
                       COMMAND ${PENDRA_RSVG_CONVERT} --width ${size} --height ${size} --keep-aspect-ratio
                               --output ${png} ${pendra_icon_source}
                       DEPENDS ${pendra_icon_source}
                       COMMENT "Drawing the ${size} px icon")
    set(${out_var} ${png} PARENT_SCOPE)
endfunction()

set(PENDRA_HICOLOR_SIZES 16 22 24 32 48 64 128 256)
set(PENDRA_ICO_SIZES 16 20 24 32 40 48 64 256)
# Each build draws the sizes it uses: the theme's and the window's on Linux, the .ico's on
# Windows.
if(WIN32)
    set(pendra_icon_sizes ${PENDRA_ICO_SIZES})
else()
    set(pendra_icon_sizes ${PENDRA_HICOLOR_SIZES})
endif()
set(pendra_icon_files)
foreach(size IN LISTS pendra_icon_sizes)
    pendra_render_icon(${size} png)
    set(pendra_icon_png_${size} ${png})
    list(APPEND pendra_icon_files ${png})
endforeach()

if(WIN32)
    find_program(PENDRA_ICOTOOL icotool REQUIRED)
    set(pendra_ico_args)
    foreach(size IN LISTS PENDRA_ICO_SIZES)
        if(size GREATER_EQUAL 256)
            list(APPEND pendra_ico_args --raw=${pendra_icon_png_${size}})
        else()
            list(APPEND pendra_ico_args ${pendra_icon_png_${size}})
        endif()
    endforeach()
    set(PENDRA_ICO ${pendra_icon_dir}/pendra.ico)
    add_custom_command(OUTPUT ${PENDRA_ICO}
                       COMMAND ${PENDRA_ICOTOOL} --create --output=${PENDRA_ICO} ${pendra_ico_args}
                       DEPENDS ${pendra_icon_files}
                       COMMENT "Making pendra.ico")
    list(APPEND pendra_icon_files ${PENDRA_ICO})
endif()

if(NOT WIN32)
    foreach(size IN LISTS PENDRA_HICOLOR_SIZES)
        install(FILES ${pendra_icon_png_${size}} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
                RENAME pendra.png)
    endforeach()
    install(FILES ${pendra_icon_source} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()

# The window's icons as the Qt resource "pendra" (:/pendra-<size>.png), compiled from the
# drawn PNGs; PENDRA_ICON_RESOURCE is the C++ source rcc writes.
if(PENDRA_BUILD_GUI AND NOT WIN32)
    find_package(Qt6 REQUIRED COMPONENTS Core)
    set(pendra_qrc ${pendra_icon_dir}/pendra.qrc)
    set(pendra_qrc_text "<RCC>\n  <qresource prefix=\"/\">\n")
    set(pendra_window_icons)
    foreach(size 16 22 24 32 48 64 128 256)
        string(APPEND pendra_qrc_text "    <file>pendra-${size}.png</file>\n")
        list(APPEND pendra_window_icons ${pendra_icon_png_${size}})
    endforeach()
    string(APPEND pendra_qrc_text "  </qresource>\n</RCC>\n")
    file(CONFIGURE OUTPUT ${pendra_qrc} CONTENT "${pendra_qrc_text}")
    set(PENDRA_ICON_RESOURCE ${pendra_icon_dir}/qrc_pendra.cpp)
    add_custom_command(OUTPUT ${PENDRA_ICON_RESOURCE}
                       COMMAND Qt6::rcc --name pendra --output ${PENDRA_ICON_RESOURCE} ${pendra_qrc}
                       DEPENDS ${pendra_qrc} ${pendra_window_icons}
                       WORKING_DIRECTORY ${pendra_icon_dir}
                       COMMENT "Compiling the window's icons")
endif()
add_custom_target(pendra_icons ALL DEPENDS ${pendra_icon_files} ${PENDRA_ICON_RESOURCE})
