// The one way the app calls its server: same origin, JSON in and out, and a failure carries the
// server's own words from its {"error": text} body.

export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
    this.name = "ApiError";
  }
}

// The server's message for a failed answer: its "error" text when the body has one, else the
// status line, so a proxy's HTML error page never reaches the screen as markup.
export function errorMessage(status: number, statusText: string, body: string): string {
  let parsed: unknown;
  try {
    parsed = JSON.parse(body);
  } catch {
    parsed = undefined;
  }
  if (parsed && typeof parsed === "object" && typeof (parsed as { error?: unknown }).error === "string") {
    return (parsed as { error: string }).error;
  }
  const text = body.trim();
  // Plain text is the server's own words (the framework's refusals); JSON or markup is not text.
  if (text && parsed === undefined && text.length <= 300 && !text.startsWith("<")) return text;
  return `${status} ${statusText}`.trim();
}

export async function request<T>(method: string, path: string, body?: unknown): Promise<T> {
  const init: RequestInit = { method, cache: "no-store", headers: {} };
  if (body !== undefined) {
    init.headers = { "Content-Type": "application/json" };
    init.body = JSON.stringify(body);
  }
  let response: Response;
  try {
    response = await fetch(path, init);
  } catch (error) {
    throw new ApiError(0, `the app server did not answer: ${String(error)}`);
  }
  const text = await response.text();
  if (!response.ok) throw new ApiError(response.status, errorMessage(response.status, response.statusText, text));
  return (text ? JSON.parse(text) : undefined) as T;
}

export const getJson = <T>(path: string) => request<T>("GET", path);
export const postJson = <T>(path: string, body?: unknown) => request<T>("POST", path, body ?? {});
export const deleteJson = <T>(path: string) => request<T>("DELETE", path);

export const segment = (id: string) => encodeURIComponent(id);
