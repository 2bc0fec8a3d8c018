#pragma once

// pybind11's object base and metaclass are shared by every module built with a compatible pybind11,
// and their classes copy the base's slots when they are made. Replaces the library's slots that can
// end the process (object_base_slots.hpp, metaclass_slots.hpp) on the two shared types, on every
// class that inherited them, and in the slot wrappers that call them directly (type(C).__call__,
// __setattr__, __delattr__). Done once per process, after the library's shared state exists and
// before any class of the module is made; all or nothing. Throws on failure.
void guardSharedObjects();
