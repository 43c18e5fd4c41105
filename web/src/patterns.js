// The one table of pattern texts, shared with the native core.
import table from '../../config/patterns.json';

export const DEFAULT_RULES = table.default_rules;
export const TIKTOK_HOST = table.tiktok;
