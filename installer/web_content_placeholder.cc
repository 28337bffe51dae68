// A minimal page tree, until the real page is embedded.
#include "installer/web_content.h"

namespace installer {
namespace {

constexpr webFile files[] = {
    {"index.html",
     "<!doctype html>\n<html lang=\"en\">\n<head><meta charset=\"UTF-8\"><title>Virel ERP Installer</title></head>\n"
     "<body><div id=\"root\"></div></body>\n</html>\n"},
};

}  // namespace

std::span<const webFile> webContent() { return files; }

}  // namespace installer
