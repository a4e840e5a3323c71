// Resource ids of tolvane.exe, shared by the resource script and the C++ sources. The control
// ids are the dialog's own (app/dialog_view.h); that header is C++ the resource compiler cannot
// read, so they are repeated here and win32_dialog_view.cpp checks at compile time that every
// one agrees.
#pragma once

#define IDD_MAIN 102
#define IDR_MAINFRAME 128

#define TOLVANE_IDC_PORT 1000
#define TOLVANE_IDC_BROWSE 1002
#define TOLVANE_IDC_PROGRESS 1004
#define TOLVANE_IDC_UPDATE 1005
#define TOLVANE_IDC_FILTER 1006
#define TOLVANE_IDC_PORT_LABEL 1007
#define TOLVANE_IDC_FIRMWARE_LABEL 1008
