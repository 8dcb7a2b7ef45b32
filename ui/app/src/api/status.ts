import { getJson } from "./http";

export interface Status {
  name: string;
  version: string;
  root: string;
}

export const getStatus = () => getJson<Status>("/api/status");
