#pragma once
// The application object: the end request that the main loop carries out, and the standard
// error message for errors caught at the top of a run or an event.
#include "String.h"

#include <atomic>
#include <exception>

class TApplication {
public:
    // Asks the main loop to end; safe from any thread.
    void Terminate() { terminated_ = true; }
    bool Terminated() const { return terminated_; }
    // Shows the error's own text in a message box with the error icon.
    void ShowException(const std::exception& error) const;

    String Title = u"Launcher";

private:
    std::atomic<bool> terminated_{false};
};

extern TApplication* Application;
