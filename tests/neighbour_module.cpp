// Test-only: another extension module built with the same pybind11 as keldrin, so that the two share
// pybind11's object base, metaclass and type cache in one process, as any two such modules do.

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

struct Thing {
    explicit Thing(int value) : value(value) {}
    int value;
};

int shared = 0;

}  // namespace

PYBIND11_MODULE(neighbour, m) {
    py::class_<Thing>(m, "Thing")
        .def(py::init<int>())
        .def_readonly("value", &Thing::value)
        .def_property_static(
            "shared", [](py::object) { return shared; }, [](py::object, int value) { shared = value; });
}
