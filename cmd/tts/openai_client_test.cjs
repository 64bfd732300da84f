// SPDX-License-Identifier: MIT
// Drives the service with the OpenAI client library for Node, as a chat
// front-end or a workflow tool would: audio.speech.create with a stock voice
// in each response format (the audio saved for Debian's tools to read), the
// errors as the library reports them, a wrong key, the model list. Run by
// openai_client_test.cpp, which starts the service and reads the report this
// prints (one JSON line).
//
// Environment: TTS_OPENAI_MODULE (the library's directory), TTS_BASE_URL
// ("http://127.0.0.1:PORT/v1"), TTS_KEY, TTS_OUT_DIR.
'use strict';

const fs = require('fs');
const path = require('path');
const OpenAI = require(process.env.TTS_OPENAI_MODULE);

const baseURL = process.env.TTS_BASE_URL;
const out = process.env.TTS_OUT_DIR;

// What the library makes of a refusal: its APIError subclass and fields.
function describe(e) {
  if (!(e instanceof OpenAI.APIError)) throw e;
  return {
    status: e.status,
    message: e.message,
    param: e.param ?? null,
    type: e.type ?? null,
    code: e.code ?? null,
    authentication: e instanceof OpenAI.AuthenticationError,
    badRequest: e instanceof OpenAI.BadRequestError,
  };
}

async function main() {
  const client = new OpenAI({apiKey: process.env.TTS_KEY, baseURL, maxRetries: 0, timeout: 60000});
  const report = {formats: {}, errors: {}, wrongKey: null, models: []};

  for (const format of ['mp3', 'opus', 'flac', 'wav', 'pcm']) {
    const response = await client.audio.speech.create(
        {model: 'tts-1', voice: 'alloy', input: 'Hello from the client library.', response_format: format});
    const audio = Buffer.from(await response.arrayBuffer());
    fs.writeFileSync(path.join(out, `speech.${format}`), audio);
    report.formats[format] = {bytes: audio.length, contentType: response.headers.get('content-type')};
  }

  const wrong = {
    speed: {speed: 9},
    voice: {voice: 'robot'},
    aac: {response_format: 'aac'},
    input: {input: ''},
  };
  for (const [name, change] of Object.entries(wrong)) {
    try {
      await client.audio.speech.create({model: 'tts-1', voice: 'nova', input: 'Hello.', ...change});
      report.errors[name] = {status: 200};
    } catch (e) {
      report.errors[name] = describe(e);
    }
  }

  try {
    const stranger = new OpenAI({apiKey: 'sk-not-a-key-of-this-service', baseURL, maxRetries: 0});
    await stranger.audio.speech.create({model: 'tts-1', voice: 'alloy', input: 'Hello.'});
    report.wrongKey = {status: 200};
  } catch (e) {
    report.wrongKey = describe(e);
  }

  for await (const model of client.models.list()) report.models.push(model.id);
  console.log(JSON.stringify(report));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
