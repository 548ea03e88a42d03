/*
 * Runs the application with an updater delegate and returns the status it ends with.
 */
#include "platform/macos/Application.hpp"
#include "updater/UpdaterAppDelegate.hpp"

int main(int argc, char** argv) {
    UpdaterAppDelegate delegate;
    return macos::applicationMain(argc, argv, delegate);
}
