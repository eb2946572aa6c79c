#pragma once
#include <optional>
namespace harrowlin::agent {
struct DisplayRect { double x = 0, y = 0, width = 0, height = 0; };
class MainDisplaySource {
public:
    virtual ~MainDisplaySource() = default;
    virtual std::optional<DisplayRect> mainDisplayBounds() = 0;
};
}
