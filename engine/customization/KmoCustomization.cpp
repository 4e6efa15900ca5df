/*
 * Defines the configuration record's copying, assignment and destruction out of line, each as the
 * member-wise default.
 */
#include "KmoCustomization.h"

namespace FSpace {

Customization::Customization() = default;
Customization::Customization(const Customization& other) = default;
Customization& Customization::operator=(const Customization& other) = default;
Customization::~Customization() = default;

}  // namespace FSpace
