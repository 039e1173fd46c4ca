// spdlog's in-memory peer of the trace rings: a synchronous logger over the
// multi-threaded ring buffer sink, with a pattern whose head has the width of
// a fetched line's head ("SSSSSSSSSS.UUUUUU PPPPPPPP:TTTTTTTT ").
#pragma once

#include <cstddef>
#include <memory>

#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

namespace qtr_bench {

struct SpdlogRing {
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
  std::unique_ptr<spdlog::logger> logger;

  explicit SpdlogRing(std::size_t items)
      : sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(items)),
        logger(std::make_unique<spdlog::logger>("qtr_bench", sink)) {
    logger->set_pattern("%E.%f %8P:%8t %v");
    logger->set_level(spdlog::level::info);
  }
};

}  // namespace qtr_bench
