-- wrk script for bench/run queue: every answer must be the published snapshot (its size is
-- VX_WRK_BYTES) or the 503 "busy"; anything else is counted as wrong.
local bytes = tonumber(os.getenv("VX_WRK_BYTES") or "0")
wrong, busy = 0, 0
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function response(status, headers, body)
  if status == 503 and body == '{"error":"busy"}' then
    busy = busy + 1
  elseif status ~= 200 or #body ~= bytes then
    wrong = wrong + 1
  end
end

function done(summary, latency, requests)
  local w, b = 0, 0
  for _, t in ipairs(threads) do
    w = w + (t:get("wrong") or 0)
    b = b + (t:get("busy") or 0)
  end
  local e = summary.errors
  io.write(string.format(
    "VXWRK requests=%d duration_us=%d p50_us=%d p99_us=%d wrong=%d busy=%d socket_errors=%d\n",
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99), w, b,
    e.connect + e.read + e.write + e.timeout))
end
