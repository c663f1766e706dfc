-- wrk script for bench/run. VX_WRK_MODE=range asks for 64 KiB at varying offsets of a
-- file of VX_WRK_SIZE bytes; anything else fetches the URL whole. Prints one VXWRK line.
local mode = os.getenv("VX_WRK_MODE") or "whole"
local size = tonumber(os.getenv("VX_WRK_SIZE") or "0")
local piece = 65536

local threads = 0
function setup(thread)
  thread:set("seed", 7919 * (threads + 1))
  threads = threads + 1
end

function init(args)
  -- Fixed seeds: both servers get the same offsets.
  math.randomseed(seed or 1)
end

-- Defined only for ranges: with no request function wrk reuses one prebuilt request.
if mode == "range" then
  request = function()
    local first = math.random(0, size - piece)
    return wrk.format(nil, nil, { Range = "bytes=" .. first .. "-" .. (first + piece - 1) })
  end
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "VXWRK requests=%d duration_us=%d bytes=%d p50_us=%d p99_us=%d status_errors=%d socket_errors=%d\n",
    summary.requests, summary.duration, summary.bytes, latency:percentile(50), latency:percentile(99),
    e.status, e.connect + e.read + e.write + e.timeout))
end
