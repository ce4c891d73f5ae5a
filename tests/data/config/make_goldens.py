#!/usr/bin/python3
"""Writes the golden config.json files: the defaults and one customised record.

The layout is Python's own json.dumps(indent=2, ensure_ascii=False), which is what the
program's file must match byte for byte. Run from this directory: /usr/bin/python3 make_goldens.py
"""
import copy
import json

WHISPER = {
    "large-v3-turbo": "mobiuslabsgmbh/faster-whisper-large-v3-turbo",
    "turbo": "mobiuslabsgmbh/faster-whisper-large-v3-turbo",
    "large-v3-turbo-russian": "marbelott/whisper-large-v3-turbo-russian",
}
GIGAAM = {
    "v2-ctc": "istupakov/gigaam-v2-onnx",
    "v2-rnnt": "istupakov/gigaam-v2-onnx",
    "v3-ctc": "istupakov/gigaam-v3-onnx",
    "v3-rnnt": "istupakov/gigaam-v3-onnx",
    "v3-e2e-ctc": "istupakov/gigaam-v3-onnx",
    "v3-e2e-rnnt": "istupakov/gigaam-v3-onnx",
}
MIRROR = {
    "mobiuslabsgmbh/faster-whisper-large-v3-turbo": "faster-whisper-large-v3-turbo",
    "marbelott/whisper-large-v3-turbo-russian": "whisper-large-v3-turbo-russian",
    "istupakov/gigaam-v2-onnx": "gigaam-v2-onnx",
    "istupakov/gigaam-v3-onnx": "gigaam-v3-onnx",
    "pyannote/segmentation-3.0": "pyannote-segmentation-3.0",
    "pyannote/wespeaker-voxceleb-resnet34-LM": "pyannote-wespeaker-voxceleb-resnet34-LM",
}

DEFAULTS = {
    "version": 13,
    "language_mode": "auto",
    "model": "large-v3-turbo",
    "device": "cuda",
    "compute_type": "int8_float16",
    "autostart": False,
    "notifications": True,
    "restore_clipboard": True,
    "min_duration_ms": 300,
    "max_duration_sec": 120,
    "hotkey": "shift+shift",
    "audio_preprocessing": True,
    "auto_gain_max_db": 30.0,
    "audio_input_token": None,
    "capture_system_audio": False,
    "system_audio_device_token": None,
    "aec_gate_enabled": False,
    "aec_gate_threshold_db": -40.0,
    "aec_gate_hangover_ms": 150.0,
    "hallucination_filter_enabled": True,
    "asr_backend": "auto",
    "gigaam_model": "v3-e2e-rnnt",
    "progressive_gigaam_enabled": True,
    "progressive_gigaam_interval_sec": 2.0,
    "finalize_retranscribe": True,
    "term_replacements_enabled": True,
    "codeswitch_cascade_enabled": False,
    "codeswitch_cascade_model": "large-v3-turbo-russian-codeswitch",
    "gigaam_router_enabled": False,
    "gigaam_router_threshold": -0.2,
    "text_normalization_enabled": True,
    "wakeword_enabled": False,
    "wakeword_threshold": 0.5,
    "wakeword_cooldown_sec": 1.5,
    "wakeword_models_dir": "wakeword_data/models",
    "wakeword_gain": 15.0,
    "wakeword_consecutive_chunks": 2,
    "crash_reports_enabled": None,
    "crash_reports_endpoint": "https://crash.delvanook.app/v1/events",
    "crash_reports_include_log_tail": True,
    "install_id": "",
    "first_run_done": False,
    "mac_quick_action_installed": False,
    "win_explorer_menu_installed": False,
    "ui_language": "auto",
    "update_manifest_url_template":
        "https://updates.delvanook.app/releases/manifest-{channel}-{variant}.json",
    "update_channel": "stable",
    "auto_check_enabled": True,
    "auto_download_enabled": False,
    "last_check_ts": 0,
    "last_seen_version": "",
    "mac_onboarding_done": False,
    "debug_save_audio": False,
    "whisper_repo_map": WHISPER,
    "gigaam_repo_map": GIGAAM,
    "mirror_map": MIRROR,
    "mirror_base_url": "https://mirror.delvanook.app/public/models",
    "file_output_target": "file",
    "file_output_dir": "<source>",
    "file_export_format": "md",
    "file_clipboard_format": "with_speakers",
    "file_open_after_done": False,
    "file_notify_on_done": True,
    "diarization_enabled": False,
    "diarization_device": "cuda",
    "max_speakers": 12,
    "diarization_step_sec": 0.5,
    "diarization_latency_sec": 1.0,
    "diarization_filter_mode": "off",
    "diarization_backend": "stage_n",
    "stage_o_ckpt_dir": None,
}

# Must match CustomisedConfig() in config_store_test.cpp.
CUSTOM = copy.deepcopy(DEFAULTS)
CUSTOM.update({
    "language_mode": "ru+en",
    "device": "cpu",
    "auto_gain_max_db": 12.75,
    "audio_input_token": {"value": "-1", "platform": "mac", "kind": "portaudio_index"},
    "system_audio_device_token": {"value": "{0.0.0.00000000}.{дин-3}", "platform": "mac",
                                  "kind": "soundcard_guid"},
    "aec_gate_threshold_db": -37.5,
    "aec_gate_hangover_ms": 1e-05,
    "gigaam_router_threshold": -0.35,
    "wakeword_gain": 1e16,
    "crash_reports_enabled": True,
    "install_id": "0123456789abcdef",
    "last_check_ts": 1767225600,
    "file_output_dir": "C:\\Users\\Пользователь\\Документы \"заметки\"",
    "diarization_step_sec": 0.1,
    "stage_o_ckpt_dir": "/home/юзер/ckpt\tA",
})
CUSTOM["whisper_repo_map"]["мой-турбо"] = "ivan/турбо-модель"

for name, record in (("defaults.json", DEFAULTS), ("customised.json", CUSTOM)):
    with open(name, "w", encoding="utf-8", newline="") as f:
        f.write(json.dumps(record, indent=2, ensure_ascii=False))
