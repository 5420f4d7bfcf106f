import type { Api } from "./frame";
import { below } from "./below";
export const page = (api: Api) => below(api.name);
