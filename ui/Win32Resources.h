// Identifiers of the Win32 windows' resources, shared by the resource
// scripts and the code (plain defines: the resource compiler reads this too).
#pragma once

// The status window, the reader dialog and the PIN dialog.
#define IDD_STATUS_FORM 100
#define IDD_READER_FORM 101
#define IDD_PIN_FORM 102

// Controls, named after the form fields they stand for.
#define IDC_STATUS_LABEL1 1001
#define IDC_STATUS_LINE 1002
#define IDC_READER_LABEL 1101
#define IDC_CARD_READERS 1102
#define IDC_READER_MESSAGE 1103
#define IDC_PIN_LABEL1 1201
#define IDC_PIN_EDIT 1202
#define IDC_PIN_WARNING 1203

// The application's icon: the first icon group, which Explorer shows for
// the executable.
#define IDI_APPLICATION_ICON 1
