# Precompiled headers. Most of what a source file here costs to compile is
# the Qt or GoogleTest headers it includes: <QtTest> with <QtWidgets> alone
# takes about 10 s of processor time a file, more than most files' own code.
# So each library with many files precompiles the headers it uses once, and
# the test programs of one kind share one precompiled header, made by a
# small host library that links what they link (GCC takes a precompiled
# header only when the options and the macros it sees are the same;
# -Winvalid-pch, which CMake adds, warns when it cannot).
#
# KALVENOR_PCH=OFF compiles every file on its own, as a check that each
# includes what it uses.
option(KALVENOR_PCH "Precompile the Qt and GoogleTest headers" ON)

# ccache caches the files that use a precompiled header only when told that
# its own checks of them may be skipped (the header's macros and
# time stamps): the launcher passes that on.
if(KALVENOR_PCH AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
      ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

# The headers most files include, for each kind of file. Whole module
# headers (<QtWidgets>) would make a precompiled header of some 370 MB, whose
# loading costs a file more than the few headers it uses.
set(KALVENOR_PCH_CORE
  <QObject> <QString> <QStringList> <QByteArray> <QHash> <QTimer> <QDateTime>
  <QFile> <QDir> <QFileInfo> <QSettings> <QCoreApplication> <QRegularExpression>
  <QJsonDocument> <QJsonObject> <QJsonArray> <QJsonValue>
  <optional> <string> <vector> <memory> <functional>)
set(KALVENOR_PCH_WIDGETS ${KALVENOR_PCH_CORE}
  <QApplication> <QWidget> <QDialog> <QLabel> <QPushButton> <QRadioButton> <QToolButton>
  <QComboBox> <QPlainTextEdit> <QTabWidget> <QProgressBar> <QFont> <QScreen> <QPainter>)
set(KALVENOR_PCH_TEST <QTest> <QSignalSpy> <QProcess> <QTemporaryDir> <QElapsedTimer>)

# kalvenor_precompile(TARGET HEADER...): TARGET's own files share these
# headers, precompiled once for TARGET.
function(kalvenor_precompile target)
  if(KALVENOR_PCH)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

# kalvenor_pch_host(NAME LIBRARIES LIBRARY... HEADERS HEADER...): NAME
# precompiles HEADERs with the options that linking LIBRARYs gives, for the
# targets that kalvenor_share_pch(TARGET NAME) then points to it. It must be
# made in the folder of those targets (Qt Test's macros name the folder).
function(kalvenor_pch_host name)
  cmake_parse_arguments(ARG "" "" "LIBRARIES;HEADERS" ${ARGN})
  if(KALVENOR_PCH)
    add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/cmake/PrecompiledHost.cpp)
    set_target_properties(${name} PROPERTIES AUTOMOC OFF AUTORCC OFF AUTOUIC OFF)
    target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES})
    target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
  endif()
endfunction()

# A program's own moc file is empty when its Q_OBJECT classes are in its
# source file (a test's are): loading the precompiled header would be all it
# costs.
function(kalvenor_share_pch target host)
  if(KALVENOR_PCH)
    target_precompile_headers(${target} REUSE_FROM ${host})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/mocs_compilation.cpp
        TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endif()
endfunction()
