// Routines the application's windows share: placing a dialog over the window it belongs to.
#pragma once

class QWidget;

// The application's main form (the first form created), used as the last reference of
// CenterForm; nil until set.
void SetApplicationMainForm(QWidget *form);
QWidget *ApplicationMainForm();

// Places Form centred over its reference window (its parent, else the active window, else the
// main form), or over the screen without one, and keeps it on the screen. Nil does nothing;
// a failure leaves the form where it got to.
void CenterForm(QWidget *form);
