#include "keyword_refusal.hpp"

namespace py = pybind11;

namespace {

// "std::" in a refusal makes the library append its note about optional headers: so the note is
// always there to keep, or drop when nothing of the caller's calls for it.
constexpr const char* placeholderName = "std::";
constexpr const char* placeholderShown = "kwargs: std::=None";
constexpr const char* noteTrigger = "std::";

py::str checked(PyObject* text) {
    if (text == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(text);
}

// The name's own characters; no method of a str subclass runs.
py::str plainName(py::handle name) {
    auto bytes = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(name.ptr(), "utf-8", "backslashreplace"));
    if (!bytes) {
        throw py::error_already_set();
    }
    return checked(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes.ptr()), PyBytes_GET_SIZE(bytes.ptr()), nullptr));
}

// As the library shows an argument: its repr(), or a mark when that fails or UTF-8 cannot encode it.
py::str shownValue(py::handle value) {
    PyObject* text = PyObject_Repr(value.ptr());
    if (text == nullptr || PyUnicode_AsUTF8AndSize(text, nullptr) == nullptr) {
        Py_XDECREF(text);
        PyErr_Clear();
        return checked(PyUnicode_FromString("<repr raised Error>"));
    }
    return py::reinterpret_steal<py::str>(text);
}

bool contains(const py::str& text, const char* part) {
    int found = PySequence_Contains(text.ptr(), py::str(part).ptr());
    if (found < 0) {
        throw py::error_already_set();
    }
    return found == 1;
}

// The refusal `message`, with the placeholder's entry in place of the caller's keywords.
py::str reworded(const py::str& message, const py::list& keywords) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(message.ptr());
    const Py_ssize_t at = PyUnicode_Find(message.ptr(), py::str(placeholderShown).ptr(), 0, length, -1);
    if (at == -2) {
        throw py::error_already_set();
    }
    if (at == -1) {
        return message;  // not a refusal that shows keywords
    }
    py::list entries;
    for (py::handle keyword : keywords) {
        entries.append(py::str(plainName(PyTuple_GET_ITEM(keyword.ptr(), 0))) + py::str("=")
                       + shownValue(PyTuple_GET_ITEM(keyword.ptr(), 1)));
    }
    const Py_ssize_t noteAt = at + static_cast<Py_ssize_t>(std::char_traits<char>::length(placeholderShown));
    py::str text = checked(PyUnicode_Substring(message.ptr(), 0, at)) + py::str("kwargs: ")
                   + py::str(", ").attr("join")(entries);
    if (contains(text, noteTrigger)) {
        text = text + checked(PyUnicode_Substring(message.ptr(), noteAt, length));
    }
    return text;
}

}  // namespace

PyObject* callWithKeywords(PyCFunctionWithKeywords dispatcher, PyObject* self, PyObject* args, PyObject* kwargs) {
    // A snapshot of the caller's keywords: showing a value runs its repr(), which may change the dict.
    auto keywords = py::reinterpret_steal<py::list>(PyDict_Items(kwargs));
    if (!keywords) {
        return nullptr;
    }
    for (py::handle keyword : keywords) {
        if (!PyUnicode_Check(PyTuple_GET_ITEM(keyword.ptr(), 0))) {
            PyErr_SetString(PyExc_TypeError, "keywords must be strings");
            return nullptr;
        }
    }
    auto placeholder = py::reinterpret_steal<py::object>(PyDict_New());
    if (!placeholder || PyDict_SetItemString(placeholder.ptr(), placeholderName, Py_None) != 0) {
        return nullptr;
    }
    PyObject* result = dispatcher(self, args, placeholder.ptr());
    if (result != nullptr || !PyErr_ExceptionMatches(PyExc_TypeError)) {
        return result;
    }
    // Functions of 3.12 alone would keep the module from loading far enough to refuse another version.
    PyObject* kind = nullptr;
    PyObject* refusal = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&kind, &refusal, &traceback);
    PyErr_NormalizeException(&kind, &refusal, &traceback);
    try {
        auto shown = py::reinterpret_borrow<py::object>(refusal).attr("args").cast<py::tuple>();
        if (shown.size() == 1 && PyUnicode_Check(shown[0].ptr())) {
            py::setattr(refusal, "args", py::make_tuple(reworded(py::reinterpret_borrow<py::str>(shown[0]), keywords)));
        }
    } catch (...) {
        Py_XDECREF(kind);
        Py_XDECREF(refusal);
        Py_XDECREF(traceback);
        throw;
    }
    PyErr_Restore(kind, refusal, traceback);
    return nullptr;
}
