// Routines the application's windows share: placing a dialog over the window it belongs to,
// and tearing down client objects step by step.
#pragma once

#include <exception>

class QWidget;
class TskDBListItem;

// The application's main form (the first form created), used as the last reference of
// CenterForm; nil until set.
void SetApplicationMainForm(QWidget *form);
QWidget *ApplicationMainForm();

// Places Form centred over its reference window (its parent, else the active window, else the
// main form), or over the screen without one, and keeps it on the screen. Nil does nothing;
// a failure leaves the form where it got to.
void CenterForm(QWidget *form);

// Runs Step and keeps its failure when it is the first one, so that a tear-down goes on to its
// end and still reports what went wrong.
template <class F> void RunStep(std::exception_ptr &first, F &&step)
{
    try {
        step();
    } catch (...) {
        if (!first)
            first = std::current_exception();
    }
}

// Frees a client object after closing it; both run even when the close fails. Nil does nothing.
void CloseAndFree(std::exception_ptr &first, TskDBListItem *item);
