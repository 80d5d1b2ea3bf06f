#include "frame/log.hpp"

int main() {
  ferry::log::Setup("feedferry");
  ferry::log::Fatal("filename not specified");
}
