-- SPDX-License-Identifier: MIT
-- wrk script: "download" requests over a skewed set of announcements, as a
-- station or a shop repeats a few of them often and the rest rarely. TEXTS
-- distinct messages (500); the k-th most popular is asked with a
-- probability proportional to 1/k^ZIPF_S (1.1). Each wrk thread is one
-- client (run -tN -cN) with its own seeded generator, so runs repeat. With
-- LIMIT set, each client stops after LIMIT answers.
local texts = tonumber(os.getenv("TEXTS") or "500")
local s = tonumber(os.getenv("ZIPF_S") or "1.1")
local limit = tonumber(os.getenv("LIMIT") or "0")

local cdf, sum = {}, 0
for k = 1, texts do
  sum = sum + 1 / k ^ s
  cdf[k] = sum
end
for k = 1, texts do cdf[k] = cdf[k] / sum end

local places = {"Hamburg", "Munich", "Cologne", "Leipzig", "Dresden", "Bremen", "Hanover", "Kassel", "Ulm", "Basel"}
local function body(k)
  local message = string.format(
    "Announcement %d. The train to %s leaves from platform %d at %d minutes past %d.",
    k, places[k % #places + 1], k % 12 + 1, k % 60, k % 24)
  return '{"CreateAudio":{"type":"download","message":"' .. message .. '","rate":16000,"depth":16}}'
end

local next_id = 0
function setup(thread)
  thread:set("id", next_id)
  next_id = next_id + 1
end

local answers = 0
function init(args)
  math.randomseed(1000 + id)
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
end

function request()
  local u = math.random()
  local lo, hi = 1, texts
  while lo < hi do
    local mid = math.floor((lo + hi) / 2)
    if cdf[mid] < u then lo = mid + 1 else hi = mid end
  end
  return wrk.format(nil, nil, nil, body(lo))
end

function response(status, headers, body)
  answers = answers + 1
  if limit > 0 and answers >= limit then wrk.thread:stop() end
end
