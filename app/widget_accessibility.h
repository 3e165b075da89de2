// What assistive technology (AT-SPI) sees of the program's own widgets that Qt has no interface for: the
// link label is a link (name: its text, value: its target, action: press), the up-down buddy a spin box
// (name: its accessible name, value: its field's text, actions: increase and decrease).
#pragma once

class widget_accessibility {
  public:
    widget_accessibility() = delete;
    // Installs the interface factory once per process; the widgets' constructors call it.
    static void install();
};
