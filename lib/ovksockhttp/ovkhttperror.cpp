// The texts of the HTTP transport's own read failures.
#include "ovksockhttp/ovkhttperror.h"

#include <string>

namespace ovkcppnet {

namespace {

// The category behind make_error_code(ovkhttperror), so that an error_code holding one of these
// values prints the texts below.
class _category : public boost::system::error_category {
  public:
    const char* name() const noexcept override { return "ovk.http"; }
    std::string message(int value) const override {
        switch (static_cast<ovkhttperror>(value)) {
            case ovkhttperror::trailer_too_large:
                return "trailer too large";
            case ovkhttperror::chunk_line_too_large:
                return "chunk-size line too large";
        }
        // An int outside the enum's values falls out of the switch to this generic text.
        return "ovk.http error";
    }
};

}  // namespace

const boost::system::error_category& ovkhttperror_category() {
    // Function-local static: one object for the process, made on the first call.
    static const _category category;
    return category;
}

}  // namespace ovkcppnet
