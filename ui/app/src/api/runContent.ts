// What a run's files hold as the page reads them, wherever the run lives: a chunk of a file and an
// agent's transcript.

export interface FileChunk {
  path: string;
  size: number; // -1 while unknown (another machine's file before its end)
  offset: number;
  length: number;
  eof: boolean;
  content: string;
}

export interface ReplayImage {
  media_type: string;
  line: number;
  index: number;
  byte_size: number;
  sha256: string;
  width?: number | null;
  height?: number | null;
  url?: string | null;
}

export type TranscriptBlock =
  | { type: "text"; text: string }
  | { type: "thinking"; text: string }
  | {
      type: "tool_use";
      id: string;
      name: string;
      summary: string;
      input: unknown;
      result?: { content: string; images?: ReplayImage[]; is_error: boolean } | null;
    };

export interface TranscriptMessage {
  id: string;
  role: string;
  timestamp_ms: number;
  tick: number;
  approx: boolean;
  blocks: TranscriptBlock[];
}

export interface Transcript {
  agent: string;
  messages: TranscriptMessage[];
}
