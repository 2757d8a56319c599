#pragma once
// The running Windows' version as the registry states it, an independent
// source for the tests of what the product reports.

#include <string>

namespace testsupport {

// "major.minor.build" from HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion
// (64-bit view): CurrentMajorVersionNumber and CurrentMinorVersionNumber
// where they exist (Windows 10 and later), else CurrentVersion ("6.1"), and
// CurrentBuildNumber. "" when they cannot be read.
std::string RegistryOsVersion();

}  // namespace testsupport
