/*
 * Prints the console start screen by running the shared writeServerInfo lines through a
 * ConsoleFormatter, then adding the status page address and the footer. showStartScreen prints the
 * coloured warning after the same output.
 */
#include "output/start_screen.h"

#include <iostream>
#include <string>

#include "output/console_formatter.h"
#include "platform/console.h"
#include "state/data.h"
#include "output/formatter.h"

void showServerStatus(const Data& data) {
  vorn::ConsoleFormatter formatter;
  writeServerInfo(formatter, data);
  const std::string host =
      data.listenAddress == anyAddressText ? std::string("localhost") : data.listenAddress;
  const std::string address = "http://" + host + ":" + std::to_string(data.port);
  formatter.text(statusPageLabel, address);
  std::cout << std::endl;
  std::cout << footerCaption << std::endl;
}

void showStartScreen(const Data& data) {
  showServerStatus(data);
  std::cout << std::endl;
  platform::setConsoleColour(10);
  std::cout << " --> DO NOT CLOSE THIS WINDOWS TO KEEP SERVER ALIVE <--" << std::endl;
  platform::setConsoleColour(15);
  std::cout << std::endl;
}
