/* The words and client sizes (pixels at 96 DPI) of the three windows, in one
   place for every front end: the Qt forms, the Win32 dialog templates (the
   resource compiler reads plain defines, so nothing else goes here) and the
   console. The texts are UTF-8. */
#pragma once

/* The status window. */
#define QR_STATUS_FORM_CAPTION "Quorvel Riza - Proszę czekać"
#define QR_STATUS_FORM_LABEL1 "Proszę czekać... operacja w toku..."
#define QR_STATUS_FORM_WIDTH 412
#define QR_STATUS_FORM_HEIGHT 106

/* The reader dialog; every token procedure sets its own caption before use. */
#define QR_READER_FORM_CAPTION "Wybierz kartę"
#define QR_READER_FORM_LABEL "Proszę wybrać czytnik kart:"
#define QR_READER_FORM_BUTTON "Wybierz kartę"
#define QR_READER_FORM_WIDTH 645
#define QR_READER_FORM_HEIGHT 337

/* The PIN dialog; the console writes its label followed by a space. */
#define QR_PIN_FORM_CAPTION "Proszę podać kod PIN"
#define QR_PIN_FORM_LABEL1 "Kod PIN:"
#define QR_PIN_FORM_BUTTON "OK"
#define QR_PIN_FORM_WIDTH 295
#define QR_PIN_FORM_HEIGHT 81
