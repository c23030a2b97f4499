# The windows on Windows: the status window and the two token dialogs as
# Win32 dialogs, message boxes, and the threading of the token work. The
# system's own libraries only (user32, comctl32, gdiplus, imm32).
add_library(qr_ui_win32 STATIC
  Win32Forms.cpp
  Win32FrontEnd.cpp
  Win32ReaderImages.cpp
)
target_link_libraries(qr_ui_win32 PUBLIC qr_ui_windowed comctl32 gdiplus imm32 gdi32 user32)

# The dialog templates. The code creates the forms from the program's own
# resources, so every program that links the windows carries them: their
# object goes on its link line (an archive member without symbols would be
# left out).
add_library(qr_ui_win32_forms OBJECT Win32Forms.rc)
add_dependencies(qr_ui_win32 qr_ui_win32_forms)
target_link_libraries(qr_ui_win32 INTERFACE $<TARGET_OBJECTS:qr_ui_win32_forms>)

# What the agent's program carries besides: the application icon (made from
# the pictures the Linux desktop entry names), the version information and
# the manifest. Programs link the object library qr_ui_win32_program.
set(QR_ICON_FILE ${CMAKE_CURRENT_BINARY_DIR}/quorvel-riza.ico)
set(QR_MANIFEST_FILE ${CMAKE_CURRENT_SOURCE_DIR}/quorvel-riza.manifest)
set(qr_icon_pictures
  ${CMAKE_SOURCE_DIR}/packaging/icons/quorvel-riza-32.png
  ${CMAKE_SOURCE_DIR}/packaging/icons/quorvel-riza-48.png
  ${CMAKE_SOURCE_DIR}/packaging/icons/quorvel-riza-256.png)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_command(OUTPUT ${QR_ICON_FILE}
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/packaging/icons/make-ico.py
    ${QR_ICON_FILE} ${qr_icon_pictures}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/icons/make-ico.py ${qr_icon_pictures}
  VERBATIM)
configure_file(Win32Program.rc.in ${CMAKE_CURRENT_BINARY_DIR}/quorvel-riza.rc @ONLY)
add_library(qr_ui_win32_program OBJECT ${CMAKE_CURRENT_BINARY_DIR}/quorvel-riza.rc)
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/quorvel-riza.rc PROPERTIES
  OBJECT_DEPENDS "${QR_ICON_FILE};${QR_MANIFEST_FILE}")
